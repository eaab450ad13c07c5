// One output stream several sources share without mixing their lines.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace vbapp {

// One output stream that several sources write (the program's semihosting
// output, a USART): a line one source began is finished before another's
// bytes go out, so lines never mix.
class LineMux {
public:
    explicit LineMux(FILE* out) : out_(out) {}
    void write(int source, const char* data, size_t n);
    void finish();  // what is held, partial lines included
    bool at_line_start() const { return at_line_start_; }

private:
    void emit(const std::string& s);
    void flush_others(int except);
    FILE* out_;
    bool at_line_start_ = true;
    int owner_ = -1;  // the source whose line is open on the stream
    std::map<int, std::string> held_;
};

}  // namespace vbapp
