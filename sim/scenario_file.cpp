#include "sim/scenario_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "sim/scenario_text.h"

namespace sim {

namespace {

// The values a key takes: bounded so that the board's arithmetic stays finite for every load, at
// any board time (a rating of 1e-160 V x 1e-160 A, or an angle of 1e308 degrees, would not).
struct Range {
    double min;
    double max;
    bool min_excluded = false;
    const char* note = "";
};

constexpr double limit = 1e6;
constexpr Range rating{0.001, limit};
constexpr Range magnitude{0, limit};
constexpr Range register_counts{0, 16777215};
constexpr Range angle{-360, 360};
constexpr Range frequency{0.001, limit};
constexpr Range gain_error{-1, 10, true, " (a fraction: 0.01 reads 1 % high)"};
constexpr Range event_time{0, 1e9, false, " board seconds"};
constexpr Range phase_number{1, 3, false, " (1, 2 or 3; left out: all three)"};

std::string range_text(const Range& range) {
    char text[160];
    std::snprintf(text, sizeof text, range.min_excluded ? "a number greater than %.10g and at most %.10g%s" : "a number from %.10g to %.10g%s",
                  range.min, range.max, range.note);
    return text;
}

bool in_range(double x, const Range& range) {
    if (!std::isfinite(x) || x > range.max) return false;
    return range.min_excluded ? x > range.min : x >= range.min;
}

const char* type_text(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
    }
    return "nothing";
}

// One key a table may hold, and how its value is taken.
struct Field {
    const char* name;
    std::function<void(const toml::node&, const std::string& key)> read;
};

class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const toml::source_region& where, const std::string& key, const std::string& problem) const {
        std::ostringstream line;
        line << file_;
        if (where.begin.line > 0) line << ':' << where.begin.line;
        line << ": " << key << ": " << problem;
        throw ScenarioError(line.str());
    }

    Field number(const char* name, double& target, const Range& range) const {
        return {name, [this, &target, range](const toml::node& node, const std::string& key) {
                    const std::optional<double> x = node.is_number() ? node.value<double>() : std::nullopt;
                    if (!x) fail(node.source(), key, std::string("must be ") + range_text(range) + ", not " + type_text(node));
                    if (!in_range(*x, range)) {
                        std::ostringstream text;
                        text << "must be " << range_text(range) << ", not " << *x;
                        fail(node.source(), key, text.str());
                    }
                    target = *x;
                }};
    }

    Field boolean(const char* name, bool& target) const {
        return {name, [this, &target](const toml::node& node, const std::string& key) {
                    const auto* b = node.as_boolean();
                    if (!b) fail(node.source(), key, std::string("must be true or false, not ") + type_text(node));
                    target = b->get();
                }};
    }

    // Takes every key of `table` through its field; a key without one is refused.
    void read_table(const toml::table& table, const std::string& prefix, const std::vector<Field>& fields) const {
        for (auto&& [k, node] : table) {
            const std::string name(k.str());
            const std::string key = prefix + brief_quote(name);
            const Field* field = nullptr;
            for (const Field& f : fields) {
                if (name == f.name) field = &f;
            }
            if (!field) {
                std::string known;
                for (const Field& f : fields) known += (known.empty() ? "" : ", ") + std::string(f.name);
                fail(k.source(), key, "unknown key; the keys here are " + known);
            }
            field->read(node, key);
        }
    }

private:
    std::string file_;
};

sim::DataIn data_in_from(const Reader& reader, const toml::node& node, const std::string& key) {
    const std::optional<std::string_view> text = node.value<std::string_view>();
    if (text == "normal") return sim::Scenario::DataIn::normal;
    if (text == "stuck_high") return sim::Scenario::DataIn::stuck_high;
    if (text == "stuck_low") return sim::Scenario::DataIn::stuck_low;
    const std::string was = text ? "\"" + brief_quote(*text) + "\"" : type_text(node);
    reader.fail(node.source(), key, "must be \"normal\", \"stuck_high\" or \"stuck_low\", not " + was);
}

void read_phases(const Reader& reader, const toml::node& node, const std::string& key, sim::Scenario& s) {
    const toml::array* phases = node.as_array();
    if (!phases || !phases->is_array_of_tables() || phases->size() != s.phases.size()) {
        const std::string was = phases ? std::to_string(phases->size()) + " entries" : type_text(node);
        reader.fail(node.source(), key,
                    "must be three [[phases]] tables, for phases 1, 2 and 3 in that order, not " + was);
    }
    for (size_t i = 0; i < s.phases.size(); i++) {
        sim::Phase& p = s.phases[i];
        const std::string prefix = "phase " + std::to_string(i + 1) + ": ";
        reader.read_table(*phases->at(i).as_table(), prefix,
                          {
                              reader.number("volts", p.volts, magnitude),
                              reader.number("amps", p.amps, magnitude),
                              reader.number("angle_deg", p.angle_deg, angle),
                              reader.number("hz", p.hz, frequency),
                              reader.number("gain_error", p.gain_error, gain_error),
                              reader.boolean("connected", p.connected),
                          });
    }
}

// [[timeline]]: at_s (board seconds, in order), an optional phase (1, 2 or 3; without it the phase
// keys change all three), and at least one change.
void read_timeline(const Reader& reader, const toml::node& node, const std::string& key, sim::Scenario& s) {
    const toml::array* events = node.as_array();
    if (!events || !events->is_array_of_tables()) {
        reader.fail(node.source(), key, std::string("must be [[timeline]] tables, not ") + type_text(node));
    }
    double last_s = 0;
    for (size_t i = 0; i < events->size(); i++) {
        const toml::table& table = *events->at(i).as_table();
        const std::string prefix = "timeline " + std::to_string(i + 1) + ": ";
        double at_s = -1;
        double phase = 0;
        sim::TimelineEvent::PhaseChange change;
        double volts = 0, amps = 0, angle_deg = 0, hz = 0;
        bool connected = true, wrong_sequence = false;
        std::optional<sim::DataIn> data_in;
        reader.read_table(table, prefix,
                          {
                              reader.number("at_s", at_s, event_time),
                              reader.number("phase", phase, phase_number),
                              reader.number("volts", volts, magnitude),
                              reader.number("amps", amps, magnitude),
                              reader.number("angle_deg", angle_deg, angle),
                              reader.number("hz", hz, frequency),
                              reader.boolean("connected", connected),
                              reader.boolean("wrong_sequence", wrong_sequence),
                              {"data_in", [&](const toml::node& n, const std::string& k) {
                                   data_in = data_in_from(reader, n, k);
                               }},
                          });
        if (table.contains("volts")) change.volts = volts;
        if (table.contains("amps")) change.amps = amps;
        if (table.contains("angle_deg")) change.angle_deg = angle_deg;
        if (table.contains("hz")) change.hz = hz;
        if (table.contains("connected")) change.connected = connected;
        if (at_s < 0) reader.fail(table.source(), prefix + "at_s", "missing; give the event's board time in seconds");
        if (at_s < last_s) {
            std::ostringstream text;
            text << "must not come before the event ahead of it (" << last_s << " s), not " << at_s;
            reader.fail(table.get("at_s")->source(), prefix + "at_s", text.str());
        }
        if (table.contains("phase") && (phase != 1 && phase != 2 && phase != 3)) {
            reader.fail(table.get("phase")->source(), prefix + "phase", "must be 1, 2 or 3 (left out: all three)");
        }
        sim::TimelineEvent event;
        event.at_ns = static_cast<uint64_t>(std::llround(at_s * 1e9));
        for (size_t p = 0; p < event.phases.size(); p++) {
            if (phase == 0 || phase == static_cast<double>(p + 1)) event.phases[p] = change;
        }
        if (table.contains("wrong_sequence")) event.wrong_sequence = wrong_sequence;
        event.data_in = data_in;
        if (change == sim::TimelineEvent::PhaseChange{} && !event.wrong_sequence && !event.data_in) {
            reader.fail(table.source(), prefix.substr(0, prefix.size() - 2),
                        "changes nothing; give volts, amps, angle_deg, hz, connected, wrong_sequence or data_in");
        }
        if (table.contains("phase") && change == sim::TimelineEvent::PhaseChange{}) {
            reader.fail(table.get("phase")->source(), prefix + "phase",
                        "names a phase, but the event changes none of its keys");
        }
        s.timeline.push_back(event);
        last_s = at_s;
    }
}

}  // namespace

sim::Scenario parse_scenario(std::string_view document, const std::string& source_name) {
    check_scenario_text(document, source_name);
    const Reader reader(source_name);
    toml::table root;
    try {
        root = toml::parse(document, source_name);
    } catch (const toml::parse_error& e) {
        const std::string what = brief_quote(e.description(), 200);
        std::ostringstream line;
        line << source_name << ':' << e.source().begin.line << ':' << e.source().begin.column << ": " << what;
        throw ScenarioError(line.str());
    }

    sim::Scenario s = sim::Scenario::built_in();
    reader.read_table(root, "",
                      {
                          reader.number("v_nom", s.v_nom, rating),
                          reader.number("i_max", s.i_max, rating),
                          reader.number("volt_counts_at_nominal", s.volt_counts_at_nominal, register_counts),
                          reader.boolean("wrong_sequence", s.wrong_sequence),
                          {"data_in", [&](const toml::node& node, const std::string& key) {
                               s.data_in = data_in_from(reader, node, key);
                           }},
                          {"phases", [&](const toml::node& node, const std::string& key) {
                               read_phases(reader, node, key, s);
                           }},
                          {"timeline", [&](const toml::node& node, const std::string& key) {
                               read_timeline(reader, node, key, s);
                           }},
                      });
    return s;
}

sim::Scenario load_scenario(const std::string& path) {
    // Without blocking: a FIFO named here must not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw ScenarioError("cannot read " + path + ": " + std::strerror(errno));
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ScenarioError("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ScenarioError("cannot read " + path + ": " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) throw ScenarioError("cannot read " + path + ": not a regular file");
    std::string text;
    char chunk[4096];
    while (text.size() <= scenario_max_bytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ScenarioError("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return parse_scenario(text, path);
}

}  // namespace sim
