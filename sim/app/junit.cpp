// JUnit XML, in the common form CI servers read (testsuites > testsuite > testcase).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/scenario_run.h"
#include "io/error.h"

namespace vbapp {

namespace {

// Text and attribute values: markup escaped, and the control characters XML 1.0 forbids shown as \xNN.
std::string xml(const std::string& s) {
    // Bytes from 0x80 up are copied as they are, matching the UTF-8 that write_junit declares. A
    // carriage return is shown as \x0D, while newline and tab stay.
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c < 0x20 && c != '\n' && c != '\t') {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02X", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

}  // namespace

// Builds one testcase element as text, indented to fit inside the testsuite that write_junit puts
// around it. The log is included for passed scenarios too.
std::string junit_case(const ScenarioResult& r) {
    // The directory becomes a dotted class name: a/b/c.txt gives a.b. A file with no directory
    // part leaves it empty, and "scenarios" stands in below.
    std::string classname = std::filesystem::path(r.file).parent_path().string();
    for (char& c : classname)
        if (c == '/') c = '.';
    std::string x = "    <testcase name=\"" + xml(r.name) + "\" classname=\"" + xml(classname.empty() ? "scenarios" : classname) +
                    "\" file=\"" + xml(r.file) + (r.line ? "\" line=\"" + std::to_string(r.line) : "") + "\" time=\"" +
                    number(r.wall_s) + "\">\n";
    x += "      <properties>\n        <property name=\"virtual-seconds\" value=\"" + number(r.virtual_s) +
         "\"/>\n        <property name=\"steps-passed\" value=\"" + std::to_string(r.steps_done) + "\"/>\n";
    for (const std::string& f : r.files) x += "        <property name=\"frame\" value=\"" + xml(f) + "\"/>\n";
    x += "      </properties>\n";
    // The failure/error split here must agree with the counting in write_junit, or the totals
    // won't match the elements.
    if (r.status != kTestPassed) {
        // A step that did not hold is a failure; a timeout, a fault or a refused file an error.
        const bool failure = r.status == kTestFailed;
        const char* type = r.status == kTestFailed ? "step" : r.status == kTestTimeout ? "timeout"
                           : r.status == kTestFault    ? "fault"
                                                       : "refused";
        const std::string where = r.file + (r.line ? ":" + std::to_string(r.line) : "") + ": " + r.step;
        // A refused file: its problems (each with its line) are the message.
        const std::string message = r.status == kTestRefused ? r.seen : where + ": expected " + r.expected + "; seen " + r.seen;
        // The body repeats expected and seen on lines of their own, because an XML parser turns
        // newlines inside the message attribute into spaces.
        x += std::string("      <") + (failure ? "failure" : "error") + " type=\"" + type + "\" message=\"" + xml(message) +
             "\">" + xml(where) + "\nexpected: " + xml(r.expected) + "\nseen:     " + xml(r.seen) + "\n";
        for (const std::string& f : r.files) x += "frame:    " + xml(f) + "\n";
        x += std::string("      </") + (failure ? "failure" : "error") + ">\n";
    }
    x += "      <system-out>" + xml(r.log) + "</system-out>\n    </testcase>\n";
    return x;
}

// Expects the cases as finished XML from junit_case, written unescaped, and one status for each:
// the test total comes from cases, the failure and error totals from statuses.
void write_junit(const std::string& path, const std::vector<std::string>& cases, const std::vector<int>& statuses,
                 double wall_s) {
    size_t failures = 0, errors = 0;
    for (int s : statuses) {
        if (s == kTestFailed) ++failures;
        else if (s != kTestPassed) ++errors;
    }
    const std::string counts = "tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                               "\" errors=\"" + std::to_string(errors) + "\"";
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    // The error code only keeps this from throwing; if the directory can't be made, opening the
    // file fails and the check at the end reports it.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vboard test\" " << counts << " time=\""
      << number(wall_s) << "\">\n  <testsuite name=\"scenarios\" " << counts << " skipped=\"0\" time=\"" << number(wall_s)
      << "\">\n";
    for (const std::string& c : cases) f << c;
    f << "  </testsuite>\n</testsuites>\n";
    // Closing flushes what is still buffered, so it has to come before the check. The stream keeps
    // its failed state, so this one test covers the open, the writes and the flush.
    f.close();
    if (!f) throw vb::Error("--junit: cannot write " + path);
}

}  // namespace vbapp
