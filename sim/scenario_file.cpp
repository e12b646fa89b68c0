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

sim::Scenario::DataIn data_in_from(const Reader& reader, const toml::node& node, const std::string& key) {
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
