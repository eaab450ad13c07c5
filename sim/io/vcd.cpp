/*
 * Turns wire changes that may arrive slightly out of order into a time-sorted VCD text file.
 * change() inserts each one into the sorted queue pending_; those that fall behind the horizon go
 * through write(), which applies the recording window, and then write_value(), which drops repeats
 * and emits the text. Wires and the window have to be set up first, because the first change
 * writes the header that declares every wire.
 */
#include "io/vcd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "io/error.h"

namespace vb {
namespace {

constexpr int kUnknown = 2;  // nothing written yet: the dump starts every wire at x

// VCD identifiers: printable ASCII from '!' to '~', base 94.
std::string identifier(int index) {
    std::string id;
    // Least significant digit first, with at least one digit even for 0: index 0 gives "!", 93
    // gives "~" and 94 gives "!" followed by a double quote.
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index > 0);
    return id;
}

}  // namespace

Vcd::Vcd(const std::string& path, uint64_t horizon_ps) : path_(path), horizon_ps_(horizon_ps) {
    out_.open(path, std::ios::out | std::ios::trunc);
    if (!out_) throw Error(path + ": cannot create the VCD file: " + std::strerror(errno));
}

// An exception leaving a destructor would end the program, so a failed close is only printed here.
// Call close() directly to be able to handle it.
Vcd::~Vcd() {
    try {
        close();
    } catch (const Error& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
    }
}

int Vcd::add_wire(const std::string& name) {
    if (started_ || closed_) throw Error("VCD wire '" + name + "' added after the first change");
    if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
        throw Error("VCD wire name '" + name + "' is empty or holds white space");
    names_.push_back(name);
    written_.push_back(kUnknown);
    // The id is the wire's index in names_, written_ and level_, and the number its VCD identifier
    // is made from.
    return static_cast<int>(names_.size()) - 1;
}

void Vcd::change(uint64_t ps, int id, int value) {
    if (closed_) throw Error(path_ + ": change after the VCD was closed");
    if (id < 0 || id >= static_cast<int>(names_.size())) throw Error("VCD change of unknown wire " + std::to_string(id));
    if (value != 0 && value != 1 && value != kZ)
        throw Error("VCD change of wire '" + names_[id] + "' to " + std::to_string(value) + " (not 0, 1 or z)");
    if (!started_) write_header();
    // A time equal to written_ps_ is still accepted, since it keeps the file's times from going
    // backwards.
    if (ps < written_ps_)
        throw Error("VCD change of wire '" + names_[id] + "' at " + std::to_string(ps) +
                    " ps arrives after the dump was written up to " + std::to_string(written_ps_) + " ps");

    // Nearly always in order: look for the place from the back, after equal times.
    auto at = pending_.end();
    while (at != pending_.begin() && std::prev(at)->ps > ps) --at;
    // Equal times stay in arrival order, so the last value reported for an instant is also the
    // last one written.
    pending_.insert(at, {ps, id, value});

    if (ps > newest_ps_) newest_ps_ = ps;
    // The test also keeps the unsigned subtraction from wrapping. With a 1 ms horizon and the
    // newest change at 1.5 ms, everything before 0.5 ms is written.
    if (newest_ps_ > horizon_ps_) flush_older_than(newest_ps_ - horizon_ps_);
}

void Vcd::close() {
    if (closed_) return;
    // Set before any output, so that if this call throws, the destructor's close() returns at
    // once. A dump without changes still gets its header below.
    closed_ = true;
    if (!started_) write_header();
    for (const Change& c : pending_) write(c);
    pending_.clear();
    out_.close();
    // Stream errors stick, so this one check also catches writes that failed earlier.
    if (!out_) throw Error(path_ + ": writing the VCD file failed");
}

void Vcd::write_header() {
    started_ = true;
    out_ << "$version vboard $end\n$timescale 1ns $end\n$scope module board $end\n";
    for (size_t i = 0; i < names_.size(); ++i)
        out_ << "$var wire 1 " << identifier(static_cast<int>(i)) << ' ' << names_[i] << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (size_t i = 0; i < names_.size(); ++i) out_ << 'x' << identifier(static_cast<int>(i)) << '\n';
    out_ << "$end\n";
    // The header already holds "#0", so changes within the first nanosecond need no time line of
    // their own.
    written_ns_ = 0;
}

void Vcd::flush_older_than(uint64_t ps) {
    while (!pending_.empty() && pending_.front().ps < ps) {
        write(pending_.front());
        pending_.pop_front();
    }
}

void Vcd::set_window(uint64_t from_ps, uint64_t to_ps) {
    if (started_) throw Error(path_ + ": the VCD window is set before the first change");
    from_ps_ = from_ps;
    to_ps_ = to_ps;
    opened_ = from_ps == 0;
}

void Vcd::write(const Change& c) {
    // Advanced even for changes the window leaves out, so the order check in change() does not
    // depend on the window.
    written_ps_ = c.ps;
    if (!opened_) {
        // Before the window: only remembered, so that it opens with every wire's level.
        if (c.ps < from_ps_) {
            level_.resize(names_.size(), kUnknown);
            level_[c.id] = c.value;
            return;
        }
        opened_ = true;
        level_.resize(names_.size(), kUnknown);
        // Stamped with from_ps_, not with the time of the change that opened the window; wires
        // still unknown keep the x from the header.
        for (size_t i = 0; i < level_.size(); ++i)
            if (level_[i] != kUnknown) write_value(from_ps_, static_cast<int>(i), level_[i]);
    }
    if (c.ps > to_ps_) return;
    write_value(c.ps, c.id, c.value);
}

void Vcd::write_value(uint64_t ps, int id, int value) {
    Change c{ps, id, value};
    if (written_[c.id] == c.value) return;
    written_[c.id] = c.value;
    // Rounds down: changes at 1000 ps and 1999 ps both land under "#1", in their sorted order.
    const auto ns = static_cast<int64_t>(c.ps / 1000);
    if (ns != written_ns_) {
        out_ << '#' << ns << '\n';
        written_ns_ = ns;
    }
    out_ << (c.value == kZ ? 'z' : static_cast<char>('0' + c.value)) << identifier(c.id) << '\n';
}

}  // namespace vb
