// Scenarios: the parser's answers to good and bad files, and vboard test as CI runs it,
// from the project's root, with its statuses and its JUnit report checked against the schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/png.h"
#include "probe/scenario.h"
#include "support/paths.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
namespace sc = vb::scenario;

std::string root() { return fs::canonical(fs::path(testing_paths::data_dir()) / "../..").string(); }

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// vboard test with `args`, run from the project's root as CI runs it; stdout and stderr together.
testing_shell::Result vboard_test(const std::string& args) {
    return testing_shell::run("cd '" + root() + "' && '" + testing_paths::vboard_bin() + "' test " + args + " 2>&1");
}

std::string fresh_dir(const std::string& name) {
    const fs::path d = fs::path(testing_paths::out_dir()) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
}

// The report must be JUnit as the schema has it.
void expect_valid_junit(const std::string& xml) {
    const auto r = testing_shell::run("xmllint --noout --schema '" + testing_paths::data_dir() + "/junit.xsd' '" + xml + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
}

std::vector<std::string> parse_problems(const std::string& text, bool check_files = false) {
    std::vector<std::string> problems;
    sc::ParseOptions po;
    po.check_files = check_files;
    po.firmware = check_files ? testing_paths::firmware_elf() : "";
    sc::parse(text, "t.yaml", problems, po);
    return problems;
}

const std::string kHead = "firmware: fw.elf\nsteps:\n";

TEST(ScenarioParse, ModelOfEveryStep) {
    const std::string text = kHead +
                             "  - wait: 1.5\n"
                             "  - tap: {x: 120, y: 160, hold: 0.25}\n"
                             "  - move: {x: 10, y: 20, seconds: 2}\n"
                             "  - up\n"
                             "  - pin: {pin: PA3, level: released}\n"
                             "  - expect-led: {led: 5, duty: {min: 0.2, max: 0.8}, during: 1}\n"
                             "  - expect-pin: {pin: PF6, level: 0, by: 12}\n"
                             "  - wait-serial: {usart: 2, match: 'X= *\\d+', within: 3}\n"
                             "  - wait-pixel: {x: 1, y: 2, colour: '0xF800'}\n"
                             "  - wait-pixel: {x: 1, y: 2, colour: '#102030', distance: 5}\n"
                             "  - gdb: {commands: [info registers], expect: ['pc']}\n";
    std::vector<std::string> problems;
    sc::ParseOptions po;
    po.check_files = false;
    const sc::Scenario s = sc::parse(text, "dir/t.yaml", problems, po);
    ASSERT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(s.steps.size(), 11u);
    EXPECT_EQ(s.name, "t");
    EXPECT_EQ(s.firmware, "fw.elf");
    EXPECT_EQ(s.steps[0].ps, 1'500'000'000'000u);
    EXPECT_EQ(s.steps[1].line, 4);
    EXPECT_EQ(s.steps[1].ps, 250'000'000'000u);
    EXPECT_EQ(s.steps[2].kind, sc::Kind::Move);
    EXPECT_EQ(s.steps[3].kind, sc::Kind::Up);
    EXPECT_EQ(s.steps[4].port, 'A');
    EXPECT_EQ(s.steps[4].level, -1);
    EXPECT_EQ(s.steps[5].duty->text(), "0.2 to 0.8");
    EXPECT_EQ(*s.steps[6].by_ps, 12'000'000'000'000u);
    EXPECT_EQ(s.steps[7].usart, 2);
    EXPECT_TRUE(sc::serial_matches(s.steps[7], "junk X=  42; Y= 7"));
    EXPECT_FALSE(sc::serial_matches(s.steps[7], "X=; Y= 7"));
    // RGB565 red widens as the screenshots widen it.
    EXPECT_EQ(sc::colour_distance(s.steps[8].colour, 255, 0, 0), 0);
    EXPECT_NEAR(sc::colour_distance(s.steps[9].colour, 0x10 + 3, 0x20 + 4, 0x30), 5, 1e-9);
    EXPECT_EQ(s.steps[10].commands, std::vector<std::string>{"info registers"});
}

// Each bad file names its line and reason.
TEST(ScenarioParse, BadInputNamesLineAndReason) {
    struct Case {
        std::string text, problem;
    } const cases[] = {
        {"steps: [wait: 1\n", "t.yaml:2: YAML syntax"},
        {"- wait: 1\n", "t.yaml:1: a scenario is a map"},
        {"firmware: a\n", "t.yaml:1: no steps"},
        {"steps:\n  - wait: 1\n", "t.yaml:1: no firmware named"},
        {kHead + "  - jump: 3\n", "t.yaml:3: unknown step 'jump'"},
        {kHead + "  - wait: 2 s\n", "t.yaml:3: wait: not a number: '2 s'"},
        {kHead + "  - wait: 0x10\n", "t.yaml:3: wait: not a number"},
        {kHead + "  - wait: 2000000\n", "t.yaml:3: wait: 2000000 is out of range"},
        {kHead + "  - tap: {x: 240, y: 1}\n", "t.yaml:3: tap x: 240 is out of range (0 to 239)"},
        {kHead + "  - tap: {x: 1}\n", "t.yaml:3: tap: needs 'y'"},
        {kHead + "  - tap: {x: 1, y: 1, when: 2}\n", "t.yaml:3: tap: unknown key 'when'"},
        {kHead + "  - down: 3\n", "t.yaml:3: down: expected a map"},
        {kHead + "  - pin: {pin: PH1, level: 1}\n", "not a pin: 'PH1'"},
        {kHead + "  - pin: {pin: PA16, level: 1}\n", "not a pin: 'PA16'"},
        {kHead + "  - expect-led: {led: 6, lit: true}\n", "t.yaml:3: expect-led led: 6 is out of range"},
        {kHead + "  - expect-led: {led: 1, lit: maybe}\n", "expected true or false"},
        {kHead + "  - expect-led: {led: 1, toggles: 3}\n", "measured 'during' a time"},
        {kHead + "  - expect-led: {led: 1, lit: true, toggles: 3}\n", "one of lit, toggles or duty"},
        {kHead + "  - expect-pin: {pin: PF6, level: 1, within: 1, by: 2}\n", "within or by, not both"},
        {kHead + "  - expect-led: {led: 1, duty: {min: 0.8, max: 0.2}, during: 1}\n", "min is above max"},
        {kHead + "  - wait-serial: {match: '(x'}\n", "t.yaml:3: wait-serial: bad regular expression '(x'"},
        {kHead + "  - wait-serial: {usart: 6, match: x}\n", "wait-serial usart: 6 is out of range (1 to 5)"},
        {kHead + "  - wait-pixel: {x: 1, y: 1, colour: mauve}\n", "not a colour: 'mauve'"},
        {kHead + "  - expect-screen: {png: a.png, region: {x: 200, w: 100}}\n", "runs off the panel"},
        {kHead + "  - gdb: {expect: [x]}\n", "gdb: needs 'commands'"},
        {"firmware: a\nboard: {engine: qemu}\nsteps: []\n", "t.yaml:2: board engine: unknown engine 'qemu'"},
        {"firmware: a\ntimeout: -1\nsteps: []\n", "t.yaml:2: timeout: -1 is out of range"},
        {"firmware: a\nsteps: []\nextra: 1\n", "t.yaml:3: scenario: unknown key 'extra'"},
        {"firmware: a\nsteps:\n" + std::string(200, '[') + "\n", "nests too deeply"},
    };
    for (const Case& c : cases) {
        const auto problems = parse_problems(c.text);
        ASSERT_FALSE(problems.empty()) << c.text;
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.text << "\n  got: " << problems[0];
    }
}

TEST(ScenarioParse, EveryProblemAtOnceAndMissingFiles) {
    const std::string odd = testing_paths::out_dir() + "/odd-size.png";
    vb::write_png(odd, 100, 50, std::vector<uint8_t>(100 * 50 * 3));
    const auto problems = parse_problems("board: {seed: x}\nsteps:\n  - wait: a\n  - jump: 1\n"
                                         "  - expect-screen: {png: no/such.png}\n  - tap: {x: 999, y: 1}\n"
                                         "  - expect-screen: {png: '" + odd + "'}\n",
                                         true);
    ASSERT_EQ(problems.size(), 6u);
    EXPECT_NE(problems[0].find("t.yaml:1: board seed"), std::string::npos);
    EXPECT_NE(problems[1].find("t.yaml:3: wait"), std::string::npos);
    EXPECT_NE(problems[2].find("t.yaml:4: unknown step"), std::string::npos);
    EXPECT_NE(problems[3].find("t.yaml:5: expect-screen: no PNG no/such.png"), std::string::npos);
    EXPECT_NE(problems[4].find("t.yaml:6: tap x"), std::string::npos);
    EXPECT_NE(problems[5].find("t.yaml:7: expect-screen: " + odd + " is 100 x 50, not a screenshot"), std::string::npos)
        << problems[5];
}

// The demo's calibration and a drawn figure pass (with the debugger's and the pins'
// scenarios), run in parallel, one report.
TEST(ScenarioRun, DemoScenariosPassInParallel) {
    const std::string out = fresh_dir("scenario-pass");
    const auto r = vboard_test("tests/scenarios/calibration.yaml tests/scenarios/figure.yaml tests/data/scenarios/gdb.yaml "
                               "tests/data/scenarios/pins.yaml --jobs 4 --firmware '" +
                               testing_paths::firmware_elf() + "' --junit '" + out + "/report.xml'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("PASS tests/scenarios/calibration.yaml"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PASS tests/scenarios/figure.yaml"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 pixels differ by more than 8 from tests/scenarios/square.png"), std::string::npos) << r.out;
    // The real client against the board's server, and the board running on after it.
    EXPECT_NE(r.out.find("gdb: 3 commands, 3 expectations met"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PASS tests/data/scenarios/gdb.yaml"), std::string::npos) << r.out;
    // A pin driven by the scenario is what the firmware reads; the LED pin's toggles and duty.
    EXPECT_NE(r.out.find("pins.yaml:11: wait-pixel: blue at (123, 160)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PASS tests/data/scenarios/pins.yaml"), std::string::npos) << r.out;
    const std::string xml = slurp(out + "/report.xml");
    expect_valid_junit(out + "/report.xml");
    EXPECT_NE(xml.find("<testsuites name=\"vboard test\" tests=\"4\" failures=\"0\" errors=\"0\""), std::string::npos) << xml;
    // In the order given, whichever ended first.
    EXPECT_LT(xml.find("name=\"calibration\""), xml.find("name=\"drawn square\""));
    EXPECT_LT(xml.find("name=\"drawn square\""), xml.find("name=\"gdb\""));
}

// Scenarios that must fail: each with its status, its step and line, and what was seen.
TEST(ScenarioRun, FailuresReportStepLineAndSeen) {
    struct Case {
        const char* file;
        int status, line;
        const char* element;  // in the report
        const char* seen;
    } const cases[] = {
        {"wrong_pixel", 1, 7, "<failure type=\"step\"", "seen:     #ff0000 at 3 s"},
        {"wrong_screen", 1, 7, "<failure type=\"step\"", "pixels differ by more than 8 (first at"},
        {"wrong_text", 1, 7, "<failure type=\"step\"", "expected: gdb output matching /= 0x9325/"},
        {"timeout", 4, 6, "<error type=\"timeout\"", "the timeout passed at 3 s"},
    };
    std::vector<std::string> files;
    for (const Case& c : cases) {
        const std::string out = fresh_dir(std::string("scenario-") + c.file);
        const std::string yaml = std::string("tests/data/scenarios/") + c.file + ".yaml";
        files.push_back(yaml);
        const auto r = vboard_test(yaml + " --firmware '" + testing_paths::firmware_elf() + "' --junit '" + out + "/r.xml'");
        EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.out;
        const std::string xml = slurp(out + "/r.xml");
        expect_valid_junit(out + "/r.xml");
        EXPECT_NE(xml.find(std::string("line=\"") + std::to_string(c.line) + "\""), std::string::npos) << xml;
        EXPECT_NE(xml.find(c.element), std::string::npos) << xml;
        EXPECT_NE(xml.find(c.seen), std::string::npos) << xml;
        if (std::string(c.file) == "wrong_screen") {
            // The actual frame and the difference beside the report, at the reference's size.
            for (const char* which : {"actual", "diff"}) {
                int w = 0, h = 0;
                EXPECT_FALSE(vb::read_png(out + "/wrong_screen-line7-" + which + ".png", w, h).empty());
                EXPECT_EQ(w, 640);
                EXPECT_EQ(h, 480);
            }
            EXPECT_NE(xml.find("wrong_screen-line7-diff.png"), std::string::npos);
        }
    }
    // Serial steps on a board without the USART model fail, saying so; with it, the demo prints nothing there.
    const auto serial = vboard_test("tests/data/scenarios/serial.yaml --firmware '" + testing_paths::firmware_elf() + "'");
    EXPECT_EQ(serial.status, 1) << serial.out;
    EXPECT_NE(serial.out.find("USART1"), std::string::npos) << serial.out;
    // A firmware that faults: the scenario ends at the fault, an error of its own kind.
    const std::string fout = fresh_dir("scenario-fault");
    const auto fault = vboard_test("tests/data/scenarios/fault.yaml --firmware '" + testing_paths::target_elf("fault_report") +
                                   "' --junit '" + fout + "/r.xml'");
    EXPECT_EQ(fault.status, 3) << fault.out;
    EXPECT_NE(fault.out.find("the firmware faulted: "), std::string::npos) << fault.out;
    EXPECT_NE(slurp(fout + "/r.xml").find("<error type=\"fault\""), std::string::npos);
    // All in one call: the highest status, every case in the merged report.
    const std::string out = fresh_dir("scenario-merged");
    std::string args;
    for (const auto& f : files) args += f + " ";
    const auto r = vboard_test(args + "--firmware '" + testing_paths::firmware_elf() + "' --junit '" + out + "/r.xml'");
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("0 of 4 scenarios passed"), std::string::npos) << r.out;
    expect_valid_junit(out + "/r.xml");
    EXPECT_NE(slurp(out + "/r.xml").find("tests=\"4\" failures=\"3\" errors=\"1\""), std::string::npos);
}

// The serial steps on a firmware that talks: a line is matched whole once its newline
// came (a pattern ending in `$` does not take a line half received), and a forbidden
// line fails the scenario at the step that forbade it.
TEST(ScenarioRun, SerialStepsOnAnEcho) {
    const auto r = vboard_test("tests/data/scenarios/echo.yaml --firmware '" + testing_paths::target_elf("uart_echo") + "'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("expect-serial: \"ping 42\" at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("echo.yaml:5: fail-serial: FAILED: expected no USART2 line matching /panic/; seen \"a panic\""),
              std::string::npos)
        << r.out;
}

// A scenario's pin is driven as any user drives it: the EXTI target counts the
// press and the release; a pin the touch controller drives is refused before
// the run, with the step's line and why.
TEST(ScenarioRun, PinStepsDriveAFreePinOnly) {
    const std::string exti = " --firmware '" + testing_paths::target_elf("exti") + "'";
    auto r = vboard_test("tests/data/scenarios/button.yaml" + exti);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("button.yaml:8: pin: PA0 driven 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("gdb: 2 commands, 2 expectations met"), std::string::npos) << r.out;
    r = vboard_test("tests/data/scenarios/wired_pin.yaml" + exti);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("REFUSED tests/data/scenarios/wired_pin.yaml:6: pin PB14: wired to the ADS7843's DOUT"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("wait:"), std::string::npos) << "nothing ran\n" << r.out;
}

// Refused before anything runs: every problem of every file, with file and line.
TEST(ScenarioRun, BadFilesRefusedAtOnce) {
    const std::string out = fresh_dir("scenario-bad");
    std::ofstream(out + "/bad.yaml") << "firmware: no/such.elf\nsteps:\n  - wait: soon\n  - expect-screen: missing.png\n";
    std::ofstream(out + "/syntax.yaml") << "steps:\n  - tap: {x: 1\n";
    const auto r = vboard_test("'" + out + "/bad.yaml' '" + out + "/syntax.yaml' tests/scenarios/calibration.yaml --junit '" +
                               out + "/r.xml'");
    EXPECT_EQ(r.status, 2) << r.out;
    for (const std::string& line : {out + "/bad.yaml:1: firmware: no file no/such.elf", out + "/bad.yaml:3: wait: not a number",
                                    out + "/bad.yaml:4: expect-screen: no PNG missing.png", out + "/syntax.yaml:3: YAML syntax",
                                    std::string("refused: 4 problems, nothing ran")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
    expect_valid_junit(out + "/r.xml");
    // Bad command lines too.
    for (const char* args : {"", "--jobs 0 a.yaml", "--junit", "--frobnicate a.yaml"}) {
        const auto u = vboard_test(args);
        EXPECT_EQ(u.status, 2) << args << "\n" << u.out;
        EXPECT_NE(u.out.find("Try 'vboard test --help'"), std::string::npos) << u.out;
    }
}

// The scenario the README shows runs as it stands from the project's root.
TEST(ScenarioRun, ReadmeScenarioRuns) {
    const std::string readme = slurp(root() + "/README.md");
    const size_t open = readme.find("```yaml\n");
    ASSERT_NE(open, std::string::npos) << "no yaml block in README.md";
    const size_t from = open + 8, close = readme.find("```", from);
    ASSERT_NE(close, std::string::npos);
    const std::string out = fresh_dir("scenario-readme");
    std::ofstream(out + "/demo.yaml") << readme.substr(from, close - from);
    const auto r = vboard_test("'" + out + "/demo.yaml'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
}

}  // namespace
