// GCC 12 at -O2 with the sanitizers sees std::regex's compiler read an
// uninitialised std::function (a false positive, in the library's own code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "probe/scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include "io/error.h"
#include "io/png.h"
#include "mcu/adc.h"

namespace vb::scenario {

namespace {

// Turns the YAML text of a scenario into a Scenario holding its settings and a list of Steps.
// parse refuses text that nests too deeply, loads the YAML and hands the root to read_top, which
// reads the settings and gives each list entry to read_step; that finds the step's rule in kRules
// and fills a Step through read_step_body. Problems go through one Reader into the caller's list,
// so reading carries on after a mistake and one call can report several. A step that added a
// problem is left out, so callers must look at the problems before using the result. The last
// functions compare and format values.
constexpr double kMaxSeconds = 1e6;
// parse calls too_deep before YAML::Load for this reason: the limit has to hold before the
// recursion starts, since a stack overflow cannot be caught as an exception.
constexpr int kMaxDepth = 64;  // yaml-cpp recurses per level: deeper input is refused before it

// Rounds to the nearest picosecond. kMaxSeconds keeps this in range: 1e6 s is 1e18 ps, below the
// 9.2e18 that llround's 64-bit result can hold.
uint64_t ps_of(double s) { return static_cast<uint64_t>(std::llround(s * 1e12)); }

struct NamedColour {
    const char* name;
    uint8_t r, g, b;
};
// The firmware's own colours (RGB565 widened as the screenshots widen them).
constexpr NamedColour kColours[] = {
    {"black", 0, 0, 0},     {"white", 255, 255, 255}, {"red", 255, 0, 0},     {"green", 0, 255, 0},
    {"blue", 0, 0, 255},    {"yellow", 255, 255, 0},  {"cyan", 0, 255, 255},  {"magenta", 255, 0, 255},
    {"grey", 132, 130, 132}};

// How deep the text nests, over-counted: brackets in quotes count too, and a
// line's leading indentation and "- " markers each a level.
bool too_deep(const std::string& text) {
    // flow is the number of brackets open now and peak the most seen at once. Unlike col, flow
    // carries over line ends, because a flow collection may span lines.
    int flow = 0, peak = 0;
    size_t col = 0;
    bool leading = true;
    for (char c : text) {
        if (c == '\n') {
            col = 0;
            leading = true;
            continue;
        }
        // Only the unbroken run of these characters at the start of a line counts: the first other
        // character ends it until the next newline. A run of 256 passes and the 257th character
        // refuses the text.
        if (leading && (c == ' ' || c == '-' || c == '?' || c == ':')) {
            if (++col > 4 * kMaxDepth) return true;
        } else {
            leading = false;
        }
        if (c == '[' || c == '{') peak = std::max(peak, ++flow);
        // A closing bracket with nothing open is ignored. If flow went negative, a stray closer in
        // plain text would hide as many real openers later on.
        if ((c == ']' || c == '}') && flow > 0) --flow;
    }
    return peak > kMaxDepth;
}

// What the library's regular expressions take in reasonable time and memory: a
// counted repetition is unrolled, so the counts (which nest) are bounded together.
std::string pattern_problem(const std::string& p) {
    if (p.size() > 1000) return "longer than 1000 characters";
    // A double, because many large counts multiplied would wrap an integer back to a small value.
    // Here the product at worst becomes infinity, which is still above the limit.
    double product = 1;
    for (size_t i = 0; i < p.size(); ++i) {
        // An escape is skipped whole, so the brace in \{3} is a literal and not a repetition. With
        // \\{3} the pair of backslashes is skipped and the brace that follows does count.
        if (p[i] == '\\') {
            size_t digits = 0;
            while (i + 1 + digits < p.size() && std::isdigit(static_cast<unsigned char>(p[i + 1 + digits]))) ++digits;
            if (digits > 3) return "a back-reference above \\999";
            ++i;
            continue;
        }
        if (p[i] != '{') continue;
        size_t j = i + 1;
        double largest = 0, n = 0;
        for (; j < p.size() && (std::isdigit(static_cast<unsigned char>(p[j])) || p[j] == ','); ++j) {
            // A comma starts a new number and largest keeps the bigger of the two, so {2,5} counts
            // as 5 and {3,} as 3. The cap at 1e9 keeps a long run of digits finite.
            n = p[j] == ',' ? 0 : std::min(1e9, n * 10 + (p[j] - '0'));
            largest = std::max(largest, n);
        }
        // Only a closed brace counts, and a count of 0 as 1, so that {0} cannot cancel the others.
        // Nesting is not looked at: (a{10}){20} gives 200, and a{100}b{101} gives 10100 and is
        // refused although the two stand side by side.
        if (j < p.size() && p[j] == '}') product *= std::max(1.0, largest);
    }
    if (product > 10000) return "counted repetitions ({n,m}) above 10000 together";
    return "";
}

// Collects every problem of one file, each with its line.
class Reader {
public:
    // Keeps a reference to the caller's list and appends to it, so the list must outlive the
    // Reader, and problems already in it stay.
    Reader(std::string file, std::vector<std::string>& out) : file_(std::move(file)), out_(out) {}

    // yaml-cpp counts lines from 0 and gives -1 for a node without a place in the text. Reports
    // count from 1, so 0 stands for an unknown line.
    static int line(const YAML::Node& n) { return n.Mark().line >= 0 ? n.Mark().line + 1 : 0; }
    void bad(int line, const std::string& why) { out_.push_back(file_ + ":" + std::to_string(line) + ": " + why); }
    void bad(const YAML::Node& n, const std::string& why) { bad(line(n), why); }
    // read_step takes this before and after reading a step to learn whether anything was reported
    // in between, which spares the field readers a success flag of their own.
    size_t count() const { return out_.size(); }

    // Keys of a map not in `known` are refused by name.
    void only(const YAML::Node& map, const std::string& what, std::initializer_list<const char*> known) {
        for (const auto& kv : map) {
            // A key that is itself a map or a list becomes an empty name, matches nothing in
            // `known` and is reported like a misspelt one.
            const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : "";
            if (std::none_of(known.begin(), known.end(), [&](const char* n) { return k == n; })) {
                std::string msg = what;
                msg.append(": unknown key '").append(shown_text(k, 40)).append("' (");
                // This compares pointers, not text: it tells the first entry of the list from the
                // rest, so that the commas fall between names.
                for (const char* n : known) msg.append(n == *known.begin() ? "" : ", ").append(n);
                bad(kv.first, msg + ")");
            }
        }
    }
    std::optional<std::string> scalar(const YAML::Node& n, const std::string& what) {
        if (!n.IsScalar()) {
            bad(n, what + ": expected a value, not " + (n.IsMap() ? "a map" : n.IsSequence() ? "a list" : "nothing"));
            return std::nullopt;
        }
        return n.Scalar();
    }
    // Decimal numbers only: no hexadecimal, no "inf", no ".nan".
    std::optional<double> number(const YAML::Node& n, const std::string& what, double min, double max) {
        const auto s = scalar(n, what);
        if (!s) return std::nullopt;
        double v = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
        // The whole text must be consumed: from_chars reads "0x10" as 0 and stops at the x, and
        // the end check refuses it. It does accept "inf" and "nan", so isfinite is needed, and it
        // keeps NaN away from the range test, where both comparisons would be false.
        if (s->empty() || ec != std::errc() || end != s->data() + s->size() || !std::isfinite(v)) {
            bad(n, what + ": not a number: '" + shown_text(*s, 40) + "'");
            return std::nullopt;
        }
        if (v < min || v > max) {
            char range[96];
            std::snprintf(range, sizeof range, "%s: %s is out of range (%g to %g)", what.c_str(), s->c_str(), min, max);
            bad(n, range);
            return std::nullopt;
        }
        return v;
    }
    // Goes through a double, which is exact for whole numbers up to 2^53, so callers keep max
    // below that and min at 0 or more for the cast to be valid. "1e3" is accepted as 1000; "1.5"
    // is refused.
    std::optional<uint64_t> whole(const YAML::Node& n, const std::string& what, double min, double max) {
        const auto v = number(n, what, min, max);
        if (v && *v != std::floor(*v)) {
            bad(n, what + ": a whole number, not " + n.Scalar());
            return std::nullopt;
        }
        return v ? std::optional<uint64_t>(static_cast<uint64_t>(*v)) : std::nullopt;
    }
    // Digits with at most twelve decimals are taken to the exact picosecond (a
    // recording's instants); other forms (exponents) through a double.
    std::optional<uint64_t> seconds(const YAML::Node& n, const std::string& what) {
        // This checks syntax and range first, so the text split below is known to be a number from
        // 0 to 1e6. The double is used only when the exact path does not apply.
        const auto v = number(n, what, 0, kMaxSeconds);
        if (!v) return std::nullopt;
        const std::string& t = n.Scalar();
        const size_t dot = t.find('.');
        const std::string whole = t.substr(0, dot), frac = dot == std::string::npos ? "" : t.substr(dot + 1);
        auto digits = [](const std::string& d) {
            return std::all_of(d.begin(), d.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
        };
        // Forms such as "1e3" or ".5" fail these tests and are rounded through the double. Near
        // 1e6 s neighbouring doubles lie about 116 ps apart, which is why plain digits take the
        // other path.
        if (whole.empty() || whole.size() > 7 || !digits(whole) || !digits(frac) || frac.size() > 12) return ps_of(*v);
        uint64_t ps = std::stoull(whole) * 1'000'000'000'000ull, f = 0;
        // Pads the decimals with zeros to twelve places, so they read as picoseconds: "1.5" gives
        // 1 and 500000000000, together 1500000000000. Seven whole digits within the range give at
        // most 1e18, which fits in 64 bits.
        for (size_t i = 0; i < 12; ++i) f = f * 10 + (i < frac.size() ? static_cast<uint64_t>(frac[i] - '0') : 0);
        return ps + f;
    }
    // Works on the scalar's text, not on yaml-cpp's conversion, so only these six lower-case
    // spellings pass; "True" is refused.
    std::optional<bool> boolean(const YAML::Node& n, const std::string& what) {
        const auto s = scalar(n, what);
        if (!s) return std::nullopt;
        if (*s == "true" || *s == "yes" || *s == "on") return true;
        if (*s == "false" || *s == "no" || *s == "off") return false;
        bad(n, what + ": expected true or false, not '" + shown_text(*s, 40) + "'");
        return std::nullopt;
    }
    std::optional<uint16_t> hex16(const YAML::Node& n, const std::string& what) {
        const auto s = scalar(n, what);
        if (!s) return std::nullopt;
        std::string d = *s;
        // from_chars does not take a 0x prefix even in base 16, so it is cut off first. A bare
        // "0x" then leaves an empty string, which the test below refuses.
        if (d.rfind("0x", 0) == 0 || d.rfind("0X", 0) == 0) d = d.substr(2);
        unsigned v = 0;
        auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 16);
        if (d.empty() || ec != std::errc() || end != d.data() + d.size() || v > 0xFFFF) {
            bad(n, what + ": not a hexadecimal number 0 to FFFF: '" + shown_text(*s, 40) + "'");
            return std::nullopt;
        }
        return static_cast<uint16_t>(v);
    }
    // #RRGGBB, an RGB565 value 0xNNNN, or a name.
    std::optional<Colour> colour(const YAML::Node& n, const std::string& what) {
        const auto s = scalar(n, what);
        if (!s) return std::nullopt;
        Colour c;
        c.text = *s;
        unsigned v = 0;
        // Leaves its result in v, and requires all of d to be hexadecimal. The length tests at the
        // calls run first, so v holds at most 24 or 16 bits when it is used.
        auto hex = [&](const std::string& d) {
            auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 16);
            return !d.empty() && ec == std::errc() && end == d.data() + d.size();
        };
        // In YAML a # after a space starts a comment, so this form has to be quoted in the file;
        // otherwise the value arrives as null and is reported as nothing.
        if (s->size() == 7 && (*s)[0] == '#' && hex(s->substr(1))) {
            c.r = static_cast<uint8_t>(v >> 16), c.g = static_cast<uint8_t>(v >> 8), c.b = static_cast<uint8_t>(v);
            return c;
        }
        if (s->size() == 6 && s->rfind("0x", 0) == 0 && hex(s->substr(2))) {
            // Widens 5 and 6 bits to 8 by repeating the top bits below, so that full scale becomes
            // 255 and not 248. For example 0x8410 splits into 16, 32 and 16 and gives 132, 130,
            // 132, the table's grey.
            const unsigned r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
            c.r = static_cast<uint8_t>(r5 << 3 | r5 >> 2), c.g = static_cast<uint8_t>(g6 << 2 | g6 >> 4);
            c.b = static_cast<uint8_t>(b5 << 3 | b5 >> 2);
            return c;
        }
        for (const NamedColour& k : kColours)
            if (*s == k.name) {
                c.r = k.r, c.g = k.g, c.b = k.b;
                return c;
            }
        bad(n, what + ": not a colour: '" + shown_text(*s, 40) +
                   "' (#RRGGBB, an RGB565 value 0xNNNN, or black, white, red, green, blue, yellow, cyan, magenta, grey)");
        return std::nullopt;
    }

    const std::string& file() const { return file_; }

private:
    std::string file_;
    std::vector<std::string>& out_;
};

// The parts of a step's map, read once each; what is missing is reported by the step.
struct Fields {
    Reader& r;
    const YAML::Node& map;  // a map, or a scalar for the short forms
    std::string what;
    YAML::Node get(const char* key) const { return map.IsMap() ? map[key] : YAML::Node(); }
    bool has(const char* key) const { return map.IsMap() && map[key].IsDefined(); }
    // Reports a missing key but still returns a node, so callers test IsDefined before reading it;
    // without that a second problem would follow for the same mistake.
    YAML::Node need(const char* key) const {
        if (!has(key)) r.bad(map, what + ": needs '" + key + "'");
        return get(key);
    }
};

void read_point(Fields& f, Step& s) {
    // The 0 after a failed read is only a filler: the failure has been reported, so read_step
    // drops the whole step. The same holds for the other value_or defaults in the step readers.
    if (auto x = f.need("x"); x.IsDefined()) s.x = f.r.number(x, f.what + " x", 0, 239).value_or(0);
    if (auto y = f.need("y"); y.IsDefined()) s.y = f.r.number(y, f.what + " y", 0, 319).value_or(0);
}

// within: S (from the step) or by: T (from power-on), not both.
void read_deadline(Fields& f, Step& s) {
    if (f.has("within") && f.has("by")) f.r.bad(f.map, f.what + ": within or by, not both");
    if (f.has("within")) {
        s.within_ps = f.r.seconds(f.get("within"), f.what + " within").value_or(0);
        // A flag of its own, because a within of 0 is a valid value and could not be told from one
        // not given. by_ps is optional and needs none.
        s.has_within = true;
    }
    if (f.has("by")) s.by_ps = f.r.seconds(f.get("by"), f.what + " by");
}

std::optional<Bounds> read_bounds(Reader& r, const YAML::Node& n, const std::string& what, double max) {
    Bounds b;
    if (n.IsScalar()) {
        // A single number means exactly that value, so both ends are set to it: "toggles: 4"
        // becomes 4 to 4.
        b.min = b.max = r.number(n, what, 0, max);
        return b.min ? std::optional<Bounds>(b) : std::nullopt;
    }
    if (!n.IsMap()) {
        r.bad(n, what + ": a number or {min: A, max: B}");
        return std::nullopt;
    }
    r.only(n, what, {"min", "max"});
    // An end not given stays unset and means no limit on that side. A range with a problem may
    // still be returned, since the report is enough to drop the step.
    if (n["min"]) b.min = r.number(n["min"], what + " min", 0, max);
    if (n["max"]) b.max = r.number(n["max"], what + " max", 0, max);
    if (!n["min"] && !n["max"]) r.bad(n, what + ": needs min or max");
    if (b.min && b.max && *b.min > *b.max) r.bad(n, what + ": min is above max");
    return b;
}

// expect-pin and expect-led: a level, or toggles or a duty over a time.
void read_expectation(Fields& f, Step& s, const char* level_key) {
    if (f.has(level_key)) {
        s.has_level = true;
        if (s.kind == Kind::ExpectLed)
            s.level = f.r.boolean(f.get(level_key), f.what + " " + level_key).value_or(false);
        else
            s.level = static_cast<int>(f.r.whole(f.get(level_key), f.what + " level", 0, 1).value_or(0));
    }
    if (f.has("toggles")) s.toggles = read_bounds(f.r, f.get("toggles"), f.what + " toggles", 1e12);
    if (f.has("duty")) s.duty = read_bounds(f.r, f.get("duty"), f.what + " duty", 1);
    // Counts the keys present, not the values read, so a malformed toggles brings only its own
    // problem and not this one as well.
    const int asked = s.has_level + (f.has("toggles") ? 1 : 0) + (f.has("duty") ? 1 : 0);
    if (asked != 1) f.r.bad(f.map, f.what + ": one of " + level_key + ", toggles or duty");
    read_deadline(f, s);
    if (f.has("during")) s.during_ps = f.r.seconds(f.get("during"), f.what + " during").value_or(0);
    if ((s.toggles || s.duty) && !f.has("during")) f.r.bad(f.map, f.what + ": toggles and duty are measured 'during' a time");
    if (s.has_level && f.has("during")) f.r.bad(f.map, f.what + ": a level is waited for ('within' or 'by'), not 'during'");
}

void read_pin_name(Fields& f, Step& s) {
    const YAML::Node n = f.need("pin");
    if (!n.IsDefined()) return;
    const auto name = f.r.scalar(n, f.what + " pin");
    if (!name) return;
    int pin = -1;
    // The length and letter are checked before from_chars reads from the third character on, which
    // leaves one or two characters for the number. "PA-1" does parse, as -1, and is refused by the
    // range test below.
    if (name->size() >= 3 && name->size() <= 4 && (*name)[0] == 'P' && (*name)[1] >= 'A' && (*name)[1] <= 'G') {
        auto [end, ec] = std::from_chars(name->data() + 2, name->data() + name->size(), pin);
        if (ec != std::errc() || end != name->data() + name->size()) pin = -1;
    }
    if (pin < 0 || pin > 15) {
        f.r.bad(n, f.what + ": not a pin: '" + shown_text(*name, 40) + "' (PA0 to PG15)");
        return;
    }
    s.port = (*name)[1];
    s.pin = pin;
}

void read_serial(Fields& f, Step& s) {
    if (f.has("usart")) s.usart = static_cast<int>(f.r.whole(f.get("usart"), f.what + " usart", 1, 5).value_or(1));
    if (s.kind == Kind::SendSerial) {
        if (auto t = f.need("text"); t.IsDefined()) s.text = f.r.scalar(t, f.what + " text").value_or("");
        return;
    }
    const YAML::Node m = f.map.IsScalar() ? f.map : f.need("match");
    if (!m.IsDefined()) return;
    s.pattern = f.r.scalar(m, f.what + " match").value_or("");
    // Must come before the std::regex constructor, since compiling is where counted repetitions
    // are unrolled and the time and memory go.
    if (const std::string why = pattern_problem(s.pattern); !why.empty())
        return f.r.bad(m, f.what + ": regular expression " + why);
    try {
        // Compiled once here and kept in the step, so that serial_matches can be called over and
        // over without compiling again, and a bad pattern is reported with its line.
        s.re = std::regex(s.pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        f.r.bad(m, f.what + ": bad regular expression '" + shown_text(s.pattern, 60) + "': " + e.what());
    }
    if (s.kind != Kind::FailSerial) read_deadline(f, s);
}

void read_screen(Fields& f, Step& s, const ParseOptions& opt) {
    const YAML::Node png = f.map.IsScalar() ? f.map : f.need("png");
    if (png.IsDefined()) s.file_as_written = f.r.scalar(png, f.what + " png").value_or("");
    if (f.has("pixels")) s.pixels = f.r.whole(f.get("pixels"), f.what + " pixels", 0, 76800).value_or(0);
    // The largest possible distance, black to white, is the square root of 3 * 255 * 255, about
    // 441.7, so 442 admits any colour.
    if (f.has("distance")) s.distance = f.r.number(f.get("distance"), f.what + " distance", 0, 442).value_or(0);
    if (f.has("region")) {
        const YAML::Node g = f.get("region");
        if (!g.IsMap()) {
            f.r.bad(g, f.what + " region: {x, y, w, h} in LCD pixels");
        } else {
            f.r.only(g, f.what + " region", {"x", "y", "w", "h"});
            Fields rf{f.r, g, f.what + " region"};
            const auto x = rf.has("x") ? f.r.whole(g["x"], rf.what + " x", 0, 239) : std::optional<uint64_t>(0);
            const auto y = rf.has("y") ? f.r.whole(g["y"], rf.what + " y", 0, 319) : std::optional<uint64_t>(0);
            // A size left out runs to the edge of the panel: x of 100 alone gives w of 140. If x
            // was malformed the region is not stored at all, so the 0 used here has no effect.
            const auto w = rf.has("w") ? f.r.whole(g["w"], rf.what + " w", 1, 240) : std::optional<uint64_t>(240 - x.value_or(0));
            const auto h = rf.has("h") ? f.r.whole(g["h"], rf.what + " h", 1, 320) : std::optional<uint64_t>(320 - y.value_or(0));
            if (x && y && w && h) {
                s.region = {static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(*w), static_cast<int>(*h)};
                if (*x + *w > 240 || *y + *h > 320) f.r.bad(g, rf.what + ": runs off the panel (240 x 320)");
            }
        }
    }
    if (s.file_as_written.empty()) return;
    s.file = s.file_as_written;
    std::error_code ec;
    if (!opt.check_files) return;
    if (!std::filesystem::is_regular_file(s.file, ec)) return f.r.bad(png, f.what + ": no PNG " + s.file);
    // A screenshot of this panel, at any scale: 320 x 240 or a multiple.
    try {
        int w = 0, h = 0;
        read_png(s.file, w, h);
        // The division is whole, so 640 asks for a height of 480, and 640 x 400 is refused. The
        // test for less than 320 is needed because 0 also divides by 320 without remainder.
        if (w < 320 || w % 320 != 0 || h != w / 320 * 240)
            f.r.bad(png, f.what + ": " + s.file + " is " + std::to_string(w) + " x " + std::to_string(h) +
                             ", not a screenshot of the panel (320 x 240, or a multiple)");
    } catch (const Error& e) {
        f.r.bad(png, f.what + ": " + e.what());
    }
}

void read_gdb(Fields& f, Step& s) {
    // Takes one string or a list and appends to out. A list entry that is not a scalar is reported
    // and skipped, while the others are still read.
    auto strings = [&](const YAML::Node& n, std::vector<std::string>& out, const std::string& what) {
        if (n.IsScalar()) return out.push_back(n.Scalar());
        if (!n.IsSequence()) return f.r.bad(n, what + ": a list of strings");
        for (const auto& e : n)
            if (auto v = f.r.scalar(e, what)) out.push_back(*v);
    };
    if (f.map.IsSequence()) return strings(f.map, s.commands, f.what + " commands");
    if (auto c = f.need("commands"); c.IsDefined()) strings(c, s.commands, f.what + " commands");
    if (f.has("expect")) strings(f.get("expect"), s.expect, f.what + " expect");
    for (const std::string& e : s.expect) {
        if (const std::string why = pattern_problem(e); !why.empty()) {
            f.r.bad(f.get("expect"), f.what + ": regular expression " + why);
            continue;
        }
        try {
            // Compiled only to find mistakes while the line is known, then thrown away: the step
            // keeps the text.
            std::regex probe(e, std::regex::ECMAScript);
        } catch (const std::regex_error& err) {
            f.r.bad(f.get("expect"), f.what + ": bad regular expression '" + shown_text(e, 60) + "': " + err.what());
        }
    }
    for (const std::string& c : s.commands)
        if (c.find('\n') != std::string::npos) f.r.bad(f.get("commands"), f.what + ": one command per entry, no newline");
}

struct StepRule {
    const char* name;
    Kind kind;
    bool scalar_ok;  // the short form: "- wait: 2", "- up"
    std::initializer_list<const char*> keys;
};

// The table decides which names exist, which take a bare value and which keys each accepts. A new
// step needs a row here, a case in read_step_body and its name in read_step's message for unknown
// steps. Names and kinds must stay unique, since read_step keeps the last match and kind_name the
// first.
const StepRule kRules[] = {
    {"wait", Kind::Wait, true, {"seconds"}},
    {"at", Kind::At, true, {"seconds"}},
    {"timeout", Kind::Timeout, true, {"seconds"}},
    {"tap", Kind::Tap, false, {"x", "y", "hold"}},
    {"down", Kind::Down, false, {"x", "y"}},
    {"move", Kind::Move, false, {"x", "y", "seconds"}},
    {"up", Kind::Up, true, {}},
    {"pin", Kind::Pin, false, {"pin", "level"}},
    {"adc", Kind::Adc, false, {"pin", "volts"}},
    {"expect-pin", Kind::ExpectPin, false, {"pin", "level", "toggles", "duty", "within", "by", "during"}},
    {"expect-led", Kind::ExpectLed, false, {"led", "lit", "toggles", "duty", "within", "by", "during"}},
    {"wait-serial", Kind::WaitSerial, true, {"usart", "match", "within", "by"}},
    {"expect-serial", Kind::ExpectSerial, true, {"usart", "match", "within", "by"}},
    {"fail-serial", Kind::FailSerial, true, {"usart", "match"}},
    {"send-serial", Kind::SendSerial, false, {"usart", "text"}},
    {"wait-pixel", Kind::WaitPixel, false, {"x", "y", "colour", "color", "distance", "within", "by"}},
    {"expect-screen", Kind::ExpectScreen, true, {"png", "pixels", "distance", "region"}},
    {"screenshot", Kind::Screenshot, true, {"png", "scale"}},
    {"gdb", Kind::Gdb, false, {"commands", "expect"}},
};

void read_step_body(Fields& f, Step& s, const ParseOptions& opt) {
    Reader& r = f.r;
    // Reads a time from the bare value ("wait: 2") or from the named key ("wait: {seconds: 2}")
    // into s.ps, the field that also carries a tap's hold.
    auto length = [&](const char* key) {
        const YAML::Node n = f.map.IsScalar() ? f.map : f.need(key);
        if (n.IsDefined()) s.ps = r.seconds(n, f.what).value_or(0);
    };
    switch (s.kind) {
    case Kind::Wait:
    case Kind::At:
    case Kind::Timeout: length("seconds"); break;
    case Kind::Tap:
        read_point(f, s);
        s.ps = f.has("hold") ? r.seconds(f.get("hold"), f.what + " hold").value_or(0) : ps_of(0.3);
        break;
    case Kind::Down: read_point(f, s); break;
    case Kind::Move:
        read_point(f, s);
        length("seconds");
        break;
    case Kind::Up: break;
    case Kind::Pin: {
        read_pin_name(f, s);
        const YAML::Node l = f.need("level");
        // -1 stands for a pin that is no longer driven, apart from the levels 0 and 1. IsScalar is
        // tested first so that a map or list goes on to `whole` and is reported there.
        if (l.IsDefined() && l.IsScalar() && l.Scalar() == "released") s.level = -1;
        else if (l.IsDefined()) s.level = static_cast<int>(r.whole(l, f.what + " level", 0, 1).value_or(0));
        break;
    }
    case Kind::Adc: {
        read_pin_name(f, s);
        // is_adc_pin takes the port as a number from 0, so PC4 is passed as 2 and 4.
        if (f.has("pin") && !is_adc_pin(s.port - 'A', s.pin))
            r.bad(f.get("pin"), f.what + ": P" + std::string(1, s.port) + std::to_string(s.pin) + " is not an ADC input (" +
                                   adc_pin_list() + ")");
        const YAML::Node v = f.need("volts");
        if (v.IsDefined()) s.volts = r.number(v, f.what + " volts", 0, AnalogInputs::kVdda).value_or(0);
        break;
    }
    case Kind::ExpectPin:
        read_pin_name(f, s);
        read_expectation(f, s, "level");
        break;
    case Kind::ExpectLed:
        if (auto l = f.need("led"); l.IsDefined()) s.led = static_cast<int>(r.whole(l, f.what + " led", 1, 5).value_or(1));
        read_expectation(f, s, "lit");
        break;
    case Kind::WaitSerial:
    case Kind::ExpectSerial:
    case Kind::FailSerial:
    case Kind::SendSerial: read_serial(f, s); break;
    case Kind::WaitPixel: {
        read_point(f, s);
        // Either spelling is accepted. With neither present `need` reports the missing key as
        // 'colour', and with both "color" wins.
        const YAML::Node c = f.has("color") ? f.get("color") : f.need("colour");
        if (c.IsDefined()) s.colour = r.colour(c, f.what + " colour").value_or(Colour{});
        if (f.has("distance")) s.distance = r.number(f.get("distance"), f.what + " distance", 0, 442).value_or(0);
        read_deadline(f, s);
        break;
    }
    case Kind::ExpectScreen: read_screen(f, s, opt); break;
    case Kind::Screenshot: {
        const YAML::Node p = f.map.IsScalar() ? f.map : f.need("png");
        if (p.IsDefined()) s.file = s.file_as_written = r.scalar(p, f.what + " png").value_or("");
        if (p.IsDefined() && s.file.empty()) r.bad(p, f.what + ": empty file name");
        if (f.has("scale")) s.scale = static_cast<int>(r.whole(f.get("scale"), f.what + " scale", 1, 16).value_or(2));
        break;
    }
    case Kind::Gdb: read_gdb(f, s); break;
    }
}

std::optional<Step> read_step(Reader& r, const YAML::Node& n, const ParseOptions& opt) {
    std::string name;
    YAML::Node body;
    // A bare name such as "- up" has no value, so body stays a null node and the check for null
    // below decides whether that is allowed.
    if (n.IsScalar()) {
        name = n.Scalar();
    } else if (n.IsMap() && n.size() == 1) {
        name = n.begin()->first.IsScalar() ? n.begin()->first.Scalar() : "";
        body = n.begin()->second;
    } else {
        r.bad(n, "a step is one name and its value, such as 'wait: 1' or 'tap: {x: 120, y: 160}'");
        return std::nullopt;
    }
    const StepRule* rule = nullptr;
    for (const StepRule& k : kRules)
        if (name == k.name) rule = &k;
    if (!rule) {
        r.bad(n, "unknown step '" + shown_text(name, 40) +
                     "' (wait, at, timeout, tap, down, move, up, pin, adc, expect-pin, expect-led, wait-serial, "
                     "expect-serial, fail-serial, send-serial, wait-pixel, expect-screen, screenshot, gdb)");
        return std::nullopt;
    }
    Step s;
    s.kind = rule->kind;
    s.line = Reader::line(n);
    // Has to be taken before the keys and fields are read; the comparison at the end rests on it.
    const size_t before = r.count();
    if (!body.IsDefined() || body.IsNull()) {
        if (rule->kind != Kind::Up) r.bad(n, name + ": needs a value");
        return rule->kind == Kind::Up ? std::optional<Step>(s) : std::nullopt;
    }
    if (body.IsScalar() && !rule->scalar_ok) {
        r.bad(body, name + ": expected a map of " + (rule->keys.size() ? *rule->keys.begin() : "") + ", ...");
        return std::nullopt;
    }
    // Unknown keys are reported but reading goes on, so a misspelt key and a bad value in the same
    // step both show up in one pass.
    if (body.IsMap()) r.only(body, name, rule->keys);
    // gdb alone may be given a plain list, which read_gdb takes as its commands.
    if (body.IsSequence() && rule->kind != Kind::Gdb) {
        r.bad(body, name + ": expected a value or a map, not a list");
        return std::nullopt;
    }
    Fields f{r, body, name};
    read_step_body(f, s, opt);
    return r.count() == before ? std::optional<Step>(s) : std::nullopt;
}

void read_board(Reader& r, const YAML::Node& n, Board& b) {
    if (!n.IsMap()) return r.bad(n, "board: a map of settings (seed, noise, spikes, bounce, crystal, lcd-code, ...)");
    r.only(n, "board",
           {"seed", "noise", "spikes", "bounce", "crystal", "lcd-code", "lcd-first-read", "engine", "strict", "flash-image"});
    if (n["flash-image"]) b.flash_image = r.scalar(n["flash-image"], "board flash-image").value_or("");
    // The limit lies just under 2^53 (about 9.0072e15), so a seed survives the passage through a
    // double unchanged.
    if (n["seed"]) b.seed = r.whole(n["seed"], "board seed", 0, 9.007e15).value_or(1);
    if (n["noise"]) b.noise = r.number(n["noise"], "board noise", 0, 1000).value_or(1.5);
    if (n["spikes"]) b.spikes = r.number(n["spikes"], "board spikes", 0, 1).value_or(0);
    if (n["bounce"]) b.bounce = r.number(n["bounce"], "board bounce", 0, 1).value_or(0);
    if (n["crystal"]) b.crystal = r.boolean(n["crystal"], "board crystal").value_or(true);
    if (n["strict"]) b.strict = r.boolean(n["strict"], "board strict").value_or(false);
    if (n["lcd-code"]) b.lcd_code = r.hex16(n["lcd-code"], "board lcd-code").value_or(0x9320);
    if (n["lcd-first-read"]) b.lcd_first = r.hex16(n["lcd-first-read"], "board lcd-first-read");
    if (n["engine"]) {
        const auto e = r.scalar(n["engine"], "board engine");
        if (e && *e == "thumb") b.engine = EngineKind::Thumb;
        else if (e && *e == "unicorn") b.engine = EngineKind::Unicorn;
        else if (e) r.bad(n["engine"], "board engine: unknown engine '" + shown_text(*e, 40) + "' (thumb, unicorn)");
    }
}

void read_top(Reader& r, const YAML::Node& root, Scenario& sc, const ParseOptions& opt) {
    r.only(root, "scenario", {"name", "firmware", "board", "timeout", "steps"});
    if (root["name"]) sc.name = r.scalar(root["name"], "name").value_or(sc.name);
    // A firmware given in the options wins: the file's own entry is then neither read nor checked,
    // and may be absent.
    if (!opt.firmware.empty()) {
        sc.firmware = opt.firmware;
    } else if (!root["firmware"]) {
        r.bad(root, "no firmware named (firmware: build/firmware/quorvel.elf)");
    } else {
        sc.firmware = r.scalar(root["firmware"], "firmware").value_or("");
        sc.firmware_line = Reader::line(root["firmware"]);
        std::error_code ec;
        // The error_code overload returns false instead of throwing when the path cannot be
        // examined, so that case is reported as a missing file too.
        if (opt.check_files && !sc.firmware.empty() && !std::filesystem::is_regular_file(sc.firmware, ec))
            r.bad(root["firmware"], "firmware: no file " + sc.firmware);
    }
    if (root["board"]) read_board(r, root["board"], sc.board);
    if (root["timeout"]) sc.timeout_ps = r.seconds(root["timeout"], "timeout").value_or(sc.timeout_ps);
    const YAML::Node steps = root["steps"];
    if (!steps) return r.bad(root, "no steps");
    if (!steps.IsSequence()) return r.bad(steps, "steps: a list of steps");
    // Steps that failed are missing from the list, so its indices match the file's entries only
    // when no problem was found.
    for (const auto& n : steps)
        if (auto s = read_step(r, n, opt)) sc.steps.push_back(std::move(*s));
}

}  // namespace

const char* kind_name(Kind k) {
    for (const StepRule& r : kRules)
        if (r.kind == k) return r.name;
    return "?";
}

// Equal ends print as one number, so 4 to 4 reads "4", while 0.4 and 0.6 give "0.4 to 0.6". The
// last branch takes it that at least one end is set; read_bounds reports a range with neither.
std::string Bounds::text() const {
    char b[80];
    if (min && max && *min == *max) std::snprintf(b, sizeof b, "%g", *min);
    else if (min && max) std::snprintf(b, sizeof b, "%g to %g", *min, *max);
    else if (min) std::snprintf(b, sizeof b, "at least %g", *min);
    else std::snprintf(b, sizeof b, "at most %g", max.value_or(0));
    return b;
}

Scenario parse(const std::string& text, const std::string& file, std::vector<std::string>& problems,
               const ParseOptions& opt) {
    Scenario sc;
    sc.file = file;
    // A default that a name in the file replaces: "tests/boot.yaml" gives "boot".
    sc.name = std::filesystem::path(file).stem().string();
    Reader r(file, problems);
    if (too_deep(text)) {
        r.bad(1, "nests too deeply (at most 64 levels)");
        return sc;
    }
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        r.bad(e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML syntax: " + e.msg);
        return sc;
    }
    if (!root.IsMap()) {
        r.bad(root, "a scenario is a map (name, firmware, board, timeout, steps)");
        return sc;
    }
    // yaml-cpp can also throw while nodes are being read, not only on loading. What was filled in
    // before that stays in the returned Scenario, with the problem on the list.
    try {
        read_top(r, root, sc, opt);
    } catch (const YAML::Exception& e) {
        r.bad(e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML: " + e.msg);
    }
    return sc;
}

double colour_distance(const Colour& a, uint8_t r, uint8_t g, uint8_t b) {
    // The bytes are promoted to int before subtracting, so 0 - 255 is -255 and does not wrap;
    // squaring then removes the sign.
    const double dr = a.r - r, dg = a.g - g, db = a.b - b;
    return std::sqrt(dr * dr + dg * dg + db * db);
}

bool serial_matches(const Step& s, const std::string& text, bool complete) {
    // While more text may still arrive, its end is not the end of a line, so $ must not match
    // there: "done$" does not match "done" until `complete` is true. Otherwise half a line could
    // satisfy the pattern.
    return std::regex_search(text, s.re, complete ? std::regex_constants::match_default : std::regex_constants::match_not_eol);
}

bool pattern_found(const std::string& pattern, const std::string& text) {
    // Compiles the pattern on each call and lets std::regex_error out if it is bad. The patterns
    // of a gdb step's expect have been tried in read_gdb beforehand.
    return std::regex_search(text, std::regex(pattern, std::regex::ECMAScript));
}

std::string shown_text(const std::string& text, size_t max) {
    // Keeps the end of a long text, not its start: 50 characters with a max of 40 give "..." and
    // the last 40. The cut comes before escaping, where one byte can become four characters, so
    // the result may be longer than max.
    const bool cut = text.size() > max;
    std::string out = cut ? "..." : "";
    // c must be unsigned: a byte such as 0xC3 would be negative as a signed char and print as more
    // than two hex digits. Bytes are escaped one by one, so a UTF-8 letter shows as several \x
    // codes.
    for (unsigned char c : cut ? text.substr(text.size() - max) : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

std::string seconds_text(uint64_t ps) {
    char b[40];
    // Six significant digits, meant for reading and not for parsing back: 1500000000000 ps gives
    // "1.5 s", and 1234.5678 s is shown as "1234.57 s".
    std::snprintf(b, sizeof b, "%.6g s", static_cast<double>(ps) * 1e-12);
    return b;
}

}  // namespace vb::scenario
