#include "tools/test_plan.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>

#include <toml++/toml.h>

namespace bench {

const char* test_name(Test test) {
    switch (test) {
    case Test::accuracy: return "accuracy";
    case Test::starting: return "starting";
    case Test::no_load: return "no_load";
    case Test::constant: return "constant";
    case Test::reverse: return "reverse";
    }
    return "";
}

const char* energy_name(Energy energy) { return energy == Energy::active ? "active" : "reactive"; }

namespace {
std::string number_text(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    return text;
}
}  // namespace

std::string TestPoint::load_text() const {
    if (test == Test::no_load) return number_text(volts_pct) + " % U, 0 % I";
    std::string text = number_text(current_pct) + " % I";
    if (volts_pct != 100) text += ", " + number_text(volts_pct) + " % U";
    return text;
}

std::string TestPoint::factor_text() const {
    if (test == Test::no_load) return "-";
    std::string text = number_text(factor);
    if (factor < 1) text += capacitive ? " cap" : " ind";
    if (test == Test::reverse) text += " rev";
    return text;
}

double TestPoint::angle_deg() const {
    const double x = std::clamp(factor, 0.0, 1.0);
    double angle = (energy == Energy::active ? std::acos(x) : std::asin(x)) * 180.0 / std::numbers::pi;
    if (capacitive) angle = -angle;
    if (test == Test::reverse) angle += 180.0;
    return angle;
}

TestPlan built_in_plan() {
    TestPlan plan;
    struct Factor {
        double value;
        bool capacitive;
    };
    const Factor factors[] = {{1.0, false}, {0.5, false}, {0.8, true}};
    for (Energy energy : {Energy::active, Energy::reactive}) {
        for (unsigned phase = 0; phase <= 3; phase++) {
            for (const Factor& f : factors) {
                for (double current : {5.0, 10.0, 20.0, 50.0, 100.0}) {
                    TestPoint p;
                    p.energy = energy;
                    p.phase = phase;
                    p.current_pct = current;
                    p.factor = f.value;
                    p.capacitive = f.capacitive;
                    plan.points.push_back(p);
                }
            }
        }
    }
    TestPoint starting;
    starting.test = Test::starting;
    starting.current_pct = 0.4;
    starting.pulses = 3;
    plan.points.push_back(starting);

    TestPoint no_load;
    no_load.test = Test::no_load;
    no_load.current_pct = 0;
    no_load.volts_pct = 115;
    plan.points.push_back(no_load);

    TestPoint constant;
    constant.test = Test::constant;
    constant.energy_kwh = 1.0;
    plan.points.push_back(constant);

    for (Energy energy : {Energy::active, Energy::reactive}) {
        TestPoint reverse;
        reverse.test = Test::reverse;
        reverse.energy = energy;
        plan.points.push_back(reverse);
    }
    return plan;
}

std::vector<TestPoint> calibration_points() {
    std::vector<TestPoint> points;
    for (Energy energy : {Energy::active, Energy::reactive}) {
        for (unsigned phase = 1; phase <= 3; phase++) {
            TestPoint p;
            p.energy = energy;
            p.phase = phase;
            points.push_back(p);
        }
    }
    return points;
}

/* ------------------------------------------------------------------------------------------------
 * The TOML test plan
 * --------------------------------------------------------------------------------------------- */

namespace {

class PlanReader {
public:
    explicit PlanReader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const toml::node& node, const std::string& key, const std::string& problem) const {
        std::ostringstream line;
        line << file_;
        if (node.source().begin.line > 0) line << ':' << node.source().begin.line;
        line << ": " << key << ": " << problem;
        throw PlanError(line.str());
    }

    double number(const toml::node& node, const std::string& key, double low, bool low_included, double high) const {
        const bool is_number = node.is_number();
        const double x = is_number ? node.value<double>().value_or(0.0) : 0.0;
        const bool ok = is_number && std::isfinite(x) && (low_included ? x >= low : x > low) && x <= high;
        if (!ok) {
            std::ostringstream text;
            text << "must be a number " << (low_included ? "from " : "above ") << low;
            if (std::isfinite(high)) text << " to " << high;
            text << ", not ";
            if (is_number) {
                text << x;
            } else {
                text << "a " << node.type();
            }
            fail(node, key, text.str());
        }
        return x;
    }

    uint64_t count(const toml::node& node, const std::string& key) const {
        const std::optional<int64_t> n = node.as_integer() ? node.value<int64_t>() : std::nullopt;
        if (!n || *n < 1) fail(node, key, "must be a whole number of at least 1");
        return static_cast<uint64_t>(*n);
    }

    std::string word(const toml::node& node, const std::string& key, std::initializer_list<const char*> words) const {
        const std::optional<std::string> text = node.value<std::string>();
        std::string known;
        for (const char* w : words) {
            if (text && *text == w) return *text;
            known += (known.empty() ? "\"" : ", \"") + std::string(w) + "\"";
        }
        fail(node, key, "must be one of " + known);
    }

    // Every key of `table` goes to `take`, which returns false for a key it does not know.
    void each(const toml::table& table, const std::string& prefix, const char* known,
              const std::function<bool(const std::string&, const toml::node&, const std::string&)>& take) const {
        for (auto&& [k, node] : table) {
            const std::string name(k.str());
            if (!take(name, node, prefix + name)) {
                fail(node, prefix + name, std::string("unknown key; the keys here are ") + known);
            }
        }
    }

private:
    std::string file_;
};

constexpr double unbounded = HUGE_VAL;

TestPoint read_point(const PlanReader& r, const toml::table& table, const std::string& prefix) {
    TestPoint p;
    r.each(table, prefix,
           "test, energy, phase, current, volts, pf, load, pulses, seconds, energy_kwh, margin, limit",
           [&](const std::string& name, const toml::node& node, const std::string& key) {
               if (name == "test") {
                   const std::string t = r.word(node, key, {"accuracy", "starting", "no_load", "constant", "reverse"});
                   for (Test test : {Test::accuracy, Test::starting, Test::no_load, Test::constant, Test::reverse}) {
                       if (t == test_name(test)) p.test = test;
                   }
               } else if (name == "energy") {
                   p.energy = r.word(node, key, {"active", "reactive"}) == "active" ? Energy::active : Energy::reactive;
               } else if (name == "phase") {
                   if (node.value<std::string>() == "all") {
                       p.phase = 0;
                   } else if (auto n = node.value<int64_t>(); node.is_integer() && n && *n >= 1 && *n <= 3) {
                       p.phase = static_cast<unsigned>(*n);
                   } else {
                       r.fail(node, key, "must be 1, 2, 3 or \"all\"");
                   }
               } else if (name == "current") {
                   p.current_pct = r.number(node, key, 0, true, 1000);
               } else if (name == "volts") {
                   p.volts_pct = r.number(node, key, 0, true, 200);
               } else if (name == "pf") {
                   p.factor = r.number(node, key, 0, false, 1);
               } else if (name == "load") {
                   p.capacitive = r.word(node, key, {"inductive", "capacitive"}) == "capacitive";
               } else if (name == "pulses") {
                   p.pulses = r.count(node, key);
               } else if (name == "seconds") {
                   p.seconds = r.number(node, key, 0, false, unbounded);
               } else if (name == "energy_kwh") {
                   p.energy_kwh = r.number(node, key, 0, false, unbounded);
               } else if (name == "margin") {
                   p.margin_pct = r.number(node, key, 0, true, 1000);
               } else if (name == "limit") {
                   p.limit_pct = r.number(node, key, 0, false, unbounded);
               } else {
                   return false;
               }
               return true;
           });
    // What each test means when the plan leaves it out.
    if (p.test == Test::no_load) {
        if (!table.contains("volts")) p.volts_pct = 115;
        p.current_pct = 0;
    }
    if (p.test == Test::starting) {
        if (!table.contains("current")) p.current_pct = 0.4;
        if (!table.contains("pulses")) p.pulses = 3;
    }
    if (p.test == Test::constant && p.energy_kwh == 0) p.energy_kwh = 1.0;
    return p;
}

}  // namespace

TestPlan parse_plan(std::string_view document, const std::string& source_name) {
    toml::table root;
    try {
        root = toml::parse(document, source_name);
    } catch (const toml::parse_error& e) {
        std::string what(e.description());
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::ostringstream line;
        line << source_name << ':' << e.source().begin.line << ':' << e.source().begin.column << ": " << what;
        throw PlanError(line.str());
    }
    const PlanReader r(source_name);
    TestPlan plan;
    plan.points.clear();
    r.each(root, "", "rate, pulses, seconds, point",
           [&](const std::string& name, const toml::node& node, const std::string& key) {
               if (name == "rate") {
                   plan.rate = r.number(node, key, 0, false, 1e9);
               } else if (name == "pulses") {
                   plan.pulses = r.count(node, key);
               } else if (name == "seconds") {
                   plan.seconds = r.number(node, key, 0, false, unbounded);
               } else if (name == "point") {
                   const toml::array* points = node.as_array();
                   if (!points || !points->is_array_of_tables()) r.fail(node, key, "must be [[point]] tables");
                   for (size_t i = 0; i < points->size(); i++) {
                       const std::string prefix = "point " + std::to_string(i + 1) + ": ";
                       plan.points.push_back(read_point(r, *points->at(i).as_table(), prefix));
                   }
               } else {
                   return false;
               }
               return true;
           });
    if (plan.points.empty()) throw PlanError(source_name + ": the plan has no [[point]] tables");
    return plan;
}

TestPlan load_plan(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) throw PlanError("cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
    if (std::ferror(file.get())) throw PlanError("cannot read " + path + ": " + std::strerror(errno));
    return parse_plan(text, path);
}

}  // namespace bench
