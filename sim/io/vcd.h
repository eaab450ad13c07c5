// A VCD (value change dump) of one-bit wires in virtual time, for GTKWave and
// sigrok. Timescale 1 ns.
//
// Changes may arrive out of order by up to `horizon_ps` (a delayed output,
// such as the touch controller's DOUT, is reported ahead of edges that come
// later in time); they are held in memory for that long, sorted, and written
// out once older than the newest change by more than the horizon.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace vb {

class Vcd {
public:
    static constexpr uint64_t kDefaultHorizonPs = 1'000'000'000;  // 1 ms
    static constexpr int kZ = -1;                                 // high impedance

    // Throws vb::Error if the file cannot be created.
    explicit Vcd(const std::string& path, uint64_t horizon_ps = kDefaultHorizonPs);
    ~Vcd();
    Vcd(const Vcd&) = delete;
    Vcd& operator=(const Vcd&) = delete;

    // Before the first change; the name may not contain white space.
    int add_wire(const std::string& name);
    // value 0, 1 or kZ. Throws vb::Error on a bad id or value, after close, or
    // for a change older than what the horizon has already written out.
    void change(uint64_t ps, int id, int value);
    // Records only changes from `from_ps` to `to_ps`; the dump opens at from_ps
    // with the level every wire has then. Before the first change.
    void set_window(uint64_t from_ps, uint64_t to_ps);
    // Writes everything out; also done by the destructor. Throws vb::Error if
    // the file could not be written.
    void close();

private:
    struct Change {
        uint64_t ps;
        int id;
        int value;
    };
    void write_header();
    void write(const Change& c);
    void write_value(uint64_t ps, int id, int value);
    void flush_older_than(uint64_t ps);

    std::string path_;
    std::ofstream out_;
    uint64_t horizon_ps_;
    std::vector<std::string> names_;
    std::vector<int> written_;  // last value written per wire
    std::deque<Change> pending_;
    uint64_t newest_ps_ = 0;
    uint64_t written_ps_ = 0;   // time of the last change written
    int64_t written_ns_ = -1;   // the last "#time" line
    bool started_ = false, closed_ = false, opened_ = true;
    uint64_t from_ps_ = 0, to_ps_ = UINT64_MAX;
    std::vector<int> level_;  // before the window opens
};

}  // namespace vb
