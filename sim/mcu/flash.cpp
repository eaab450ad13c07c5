/*
 * Unlocks, erases and programs a flash array and option bytes held in the caller's memory, with
 * protection and timed completion. Register writes go through write() to the key and control
 * handlers, where CR can start an erase; half-word stores come in through store(). An operation
 * changes the memory at once, then start() raises BSY and sets a deadline. finish() ends it,
 * reached from the scheduled event, from catch_up() on a later access, or from a store that has to
 * wait. attach() must come before erases and stores, which write through its pointers.
 */
#include "mcu/flash.h"

#include <cstring>
#include <string>

namespace vb {

namespace {
// CR bits software writes; STRT only starts, OPTWRE and LOCK have rules of their own.
constexpr uint32_t kCrControl = FlashIf::PG | FlashIf::PER | FlashIf::MER | FlashIf::OPTPG | FlashIf::OPTER |
                                FlashIf::ERRIE | FlashIf::EOPIE;
constexpr uint32_t kCrDefined = kCrControl | FlashIf::STRT | FlashIf::LOCK | FlashIf::OPTWRE;
constexpr uint32_t kSrFlags = FlashIf::PGERR | FlashIf::WRPRTERR | FlashIf::EOP;

std::string hex16(uint32_t v) { return hex(v & 0xFFFF); }
}  // namespace

// The pointers are kept and the memory is not copied, so flash and options must outlive this
// object; options has to hold kOptionSize bytes.
void FlashIf::attach(Scheduler& sched, IrqSink& irq, uint8_t* flash, uint32_t flash_size, uint8_t* options,
                     std::function<void(uint32_t, uint32_t)> code_changed) {
    sched_ = &sched;
    event_ = sched.add("FLASH", [this](uint64_t) {
        if (busy()) finish();
    });
    irq_ = &irq;
    flash_ = flash;
    flash_size_ = flash_size;
    options_ = options;
    code_changed_ = std::move(code_changed);
}

void FlashIf::reset() {
    acr_ = 0x30;
    cr_ = LOCK;
    sr_ = ar_ = 0;
    keys_ = opt_keys_ = Keys::Locked;
    done_ps_ = started_ps_ = 0;
    bus_error_ = false;
    if (sched_) sched_->cancel(event_);
    update_irq();
    load_options();
}

// The option byte loader: each byte checked against its complement. An erased
// pair reads 0xFF; any other mismatch sets OPTERR and reads 0xFF too, but for
// RDP, where anything but 0xA5 with its complement means read protection.
void FlashIf::load_options() {
    // With no option bytes attached, every data byte counts as 0xFF and nothing is protected.
    obr_ = 0x03FFFFFC;
    wrpr_ = 0xFFFFFFFF;
    if (!options_) return;
    uint8_t byte[8];
    bool bad = false;
    for (int i = 0; i < 8; ++i) {
        const uint8_t v = options_[2 * i], n = options_[2 * i + 1];
        // ~v is an int, so it has to be cut back to a byte: 0xA5 gives 0x5A, not 0xFFFFFF5A.
        const bool ok = static_cast<uint8_t>(~v) == n;
        bad |= !ok && !(v == 0xFF && n == 0xFF);
        byte[i] = ok ? v : 0xFF;
    }
    const bool rdp = !(options_[0] == 0xA5 && options_[1] == 0x5A);
    // Factory bytes give 0x03FFFFFC: error and protection bits clear, then three 0xFF bytes from
    // bits 2, 10 and 18.
    obr_ = uint32_t{bad} | uint32_t{rdp} << 1 | uint32_t{byte[1]} << 2 | uint32_t{byte[2]} << 10 | uint32_t{byte[3]} << 18;
    wrpr_ = uint32_t{byte[4]} | uint32_t{byte[5]} << 8 | uint32_t{byte[6]} << 16 | uint32_t{byte[7]} << 24;
}

// WRP bits 0 to 30 guard two pages each, bit 31 pages 62 to 255; read
// protection guards the first 4 KB as well.
bool FlashIf::protected_page(uint32_t addr) const {
    const uint32_t page = (addr - kFlashBase) / kPageSize;
    if ((obr_ & 2) && page < 2) return true;
    // A 0 bit means protected. Page 5 looks at bit 2, page 61 at bit 30, page 62 and up at bit 31.
    return !(wrpr_ >> (page < 62 ? page / 2 : 31) & 1);
}

void FlashIf::state(StateIO& io) {
    io.tag("FLASH");
    // The enums and the flag travel as bytes so that loaded values can be range-checked before
    // they are taken over.
    uint8_t keys = static_cast<uint8_t>(keys_), opt = static_cast<uint8_t>(opt_keys_), level = irq_level_;
    io(acr_)(cr_)(sr_)(ar_)(obr_)(wrpr_)(keys)(opt)(done_ps_)(started_ps_)(level);
    // The option bytes it programs: system memory the MCU's state leaves out.
    uint8_t none[kOptionSize] = {};
    io.bytes(options_ ? options_ : none, kOptionSize);
    if (io.loading()) {
        if (keys > 3 || opt > 3 || level > 1) throw Error("state: FLASH key state out of range");
        keys_ = static_cast<Keys>(keys);
        opt_keys_ = static_cast<Keys>(opt);
        irq_level_ = level;
        bus_error_ = false;
    }
}

// Covers a clock that has passed the deadline before the scheduler has run the event. Register
// accesses and stores call this first, so they do not see a BSY that is over.
void FlashIf::catch_up() {
    if (busy() && clock_.ps() >= done_ps_) finish();
}

void FlashIf::finish() {
    sr_ = (sr_ & ~BSY) | EOP;
    cr_ &= ~STRT;
    // Needed when catch_up() or store() gets here before the wake-up.
    if (sched_) sched_->cancel(event_);
    update_irq();
}

void FlashIf::start(uint64_t ps) {
    sr_ |= BSY;
    done_ps_ = clock_.ps() + ps;
    started_ps_ = ps;
    if (sched_) sched_->at(event_, clock_.cycles() + clock_.cycles_until_ps(done_ps_));
}

void FlashIf::update_irq() {
    const bool level = ((cr_ & EOPIE) && (sr_ & EOP)) || ((cr_ & ERRIE) && (sr_ & (PGERR | WRPRTERR)));
    // Passes on changes only. A change of the SR flags or the CR interrupt enables has to be
    // followed by a call here, or the line goes stale.
    if (level == irq_level_) return;
    irq_level_ = level;
    if (irq_) irq_->set_irq(kIrq, level);
}

void FlashIf::written(uint32_t addr, uint32_t len) {
    if (code_changed_) code_changed_(addr, len);
}

bool FlashIf::take_bus_error() {
    const bool e = bus_error_;
    bus_error_ = false;
    return e;
}

uint32_t FlashIf::peek(uint32_t offset, unsigned /*width*/) {
    switch (offset) {
    case ACR: return acr_;
    // Gives the value catch_up() would leave without changing any state, so peeking raises no
    // interrupt and ends nothing.
    case SR: return busy() && clock_.ps() >= done_ps_ ? (sr_ & ~BSY) | EOP : sr_;
    case CR: return busy() && clock_.ps() >= done_ps_ ? cr_ & ~STRT : cr_;
    case AR: return ar_;
    case OBR: return obr_;
    case WRPR: return wrpr_;
    default: return 0;
    }
}

uint32_t FlashIf::read(uint32_t offset, unsigned width) {
    if (width != 4) error(std::to_string(width * 8) + "-bit read of " + hex(offset) + ": its registers take words");
    catch_up();
    switch (offset & ~3u) {
    case ACR: return acr_;
    case KEYR:
    case OPTKEYR:
        if (keys_ == Keys::Jammed && (offset & ~3u) == KEYR) {
            error("KEYR access after a wrong key: locked until reset (bus error)");
            bus_error_ = true;
        }
        return 0;  // write-only
    case SR: return sr_;
    case CR: return cr_;
    case AR: return ar_;
    case OBR: return obr_;
    case WRPR: return wrpr_;
    default: error("read of reserved offset " + hex(offset)); return 0;
    }
}

void FlashIf::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width != 4) error(std::to_string(width * 8) + "-bit write of " + hex(offset) + ": its registers take words");
    catch_up();
    // Cleared on every register write, so a nonzero started_ps() after a write to CR means that
    // this write started an erase.
    started_ps_ = 0;
    switch (offset & ~3u) {
    // Writing 0x12 stores 0x32: two wait states, prefetch on, and its status bit copied from bit 4
    // to bit 5.
    case ACR: acr_ = (value & 0x1F) | ((value & 0x10) << 1); return;  // PRFTBS follows PRFTBE
    case KEYR: return key(value);
    case OPTKEYR: return option_key(value);
    case SR:
        sr_ &= ~(value & kSrFlags);
        update_irq();
        return;
    case CR: return set_cr(value);
    case AR:
        if (busy()) return error("AR written while BSY: ignored");
        ar_ = value;
        return;
    case OBR:
    case WRPR: return error(std::string((offset & ~3u) == OBR ? "OBR" : "WRPR") + " is read-only");
    default: return error("write of reserved offset " + hex(offset));
    }
}

// KEY1 then KEY2 unlocks CR; any other value locks the FPEC until reset, and
// that write and every later KEYR access end in a bus error, as on silicon.
void FlashIf::key(uint32_t value) {
    const Keys before = keys_;
    if (before == Keys::Jammed) {
        error("KEYR access after a wrong key: locked until reset (bus error)");
        bus_error_ = true;
        return;
    }
    if (before == Keys::Locked && value == kKey1) {
        keys_ = Keys::Key1;
    } else if (before == Keys::Key1 && value == kKey2) {
        keys_ = Keys::Unlocked;
        cr_ &= ~LOCK;
    } else if (before == Keys::Unlocked && (value == kKey1 || value == kKey2)) {
        // Already unlocked: the sequence again changes nothing.
    } else {
        // KEY2 first or KEY1 twice is enough to get here. Nothing in the key handling leads out
        // again; reset() does.
        keys_ = Keys::Jammed;
        cr_ |= LOCK;
        error("wrong key " + hex(value) + " in KEYR (" + (before == Keys::Key1 ? "KEY2" : "KEY1") +
              " expected): the FPEC stays locked until reset (bus error)");
        bus_error_ = true;
    }
}

// The same pair in OPTKEYR, with CR unlocked, sets OPTWRE.
void FlashIf::option_key(uint32_t value) {
    if (cr_ & LOCK) return error("OPTKEYR written with CR locked: unlock it through KEYR first");
    if (opt_keys_ != Keys::Key1 && value == kKey1) {
        opt_keys_ = Keys::Key1;
    } else if (opt_keys_ == Keys::Key1 && value == kKey2) {
        opt_keys_ = Keys::Unlocked;
        cr_ |= OPTWRE;
    } else {
        // Softer than KEYR: the sequence starts over, with no lasting lock and no bus error.
        opt_keys_ = Keys::Locked;
        error("wrong key " + hex(value) + " in OPTKEYR: OPTWRE stays clear");
    }
}

void FlashIf::set_cr(uint32_t value) {
    if (cr_ & LOCK) {
        if ((value & ~LOCK) & (kCrControl | STRT | OPTWRE))
            error("CR written while locked: unlock it through KEYR first; ignored");
        return;
    }
    if (busy()) return error("CR written while BSY: ignored");
    if (value & ~kCrDefined)
        error("CR: reserved bits written as 1");
    // Takes the control bits from the write and keeps LOCK, STRT and OPTWRE from the register, as
    // each has its own rule below.
    uint32_t v = (cr_ & ~kCrControl) | (value & kCrControl);
    if ((value & (OPTPG | OPTER)) && !(cr_ & OPTWRE)) {
        error("CR: OPTPG or OPTER without OPTWRE (OPTKEYR not unlocked); ignored");
        v &= ~(OPTPG | OPTER);
    }
    if (!(value & OPTWRE)) v &= ~OPTWRE;  // software clears it; only OPTKEYR sets it
    if (!(v & OPTWRE)) opt_keys_ = Keys::Locked;
    cr_ = v;
    if (value & LOCK) {
        cr_ |= LOCK;
        keys_ = Keys::Locked;
    }
    update_irq();
    // LOCK wins over STRT in the same write: nothing starts.
    if ((value & STRT) && !(cr_ & LOCK)) erase_start();
}

void FlashIf::erase_start() {
    // !! turns each mask into 0 or 1, so PER with MER counts 2 and is refused.
    const int ops = !!(cr_ & PER) + !!(cr_ & MER) + !!(cr_ & OPTER);
    if (ops != 1) return error("CR.STRT needs exactly one of PER, MER and OPTER; nothing started");
    if (cr_ & OPTER) {
        // OBR and WRPR keep their loaded values. At the next load the erased RDP pair counts as
        // read protection.
        std::memset(options_, 0xFF, kOptionSize);
    } else if (cr_ & MER) {
        if (wrpr_ != 0xFFFFFFFF || (obr_ & 2)) {
            sr_ |= WRPRTERR;
            log_.guest_warning(clock_.ps(), "FLASH: mass erase with write-protected pages: WRPRTERR, nothing erased");
            return update_irq();
        }
        std::memset(flash_, 0xFF, flash_size_);
        written(kFlashBase, flash_size_);
    } else {
        // The unsigned subtraction catches both ends: AR 0 becomes 0xF8000000, far above the size.
        // It comes before protected_page(), which expects an address in the array.
        if (ar_ - kFlashBase >= flash_size_) return error("page erase of " + hex(ar_) + ", outside the flash; nothing started");
        if (protected_page(ar_)) {
            sr_ |= WRPRTERR;
            log_.guest_warning(clock_.ps(), "FLASH: page erase of write-protected " + hex(ar_) + ": WRPRTERR");
            return update_irq();
        }
        // Any address in the page will do: 0x08001234 gives offset 0x1000.
        const uint32_t page = (ar_ - kFlashBase) & ~(kPageSize - 1);
        std::memset(flash_ + page, 0xFF, kPageSize);
        written(kFlashBase + page, kPageSize);
    }
    cr_ |= STRT;
    start(kErasePs);
}

// False means a bus error and nothing programmed; true also covers refusals that only set PGERR or
// WRPRTERR. An address outside the option bytes is taken as main array without a bounds check, so
// the caller must pass flash addresses only.
bool FlashIf::store(uint32_t addr, unsigned width, uint32_t value, uint64_t& stall_ps) {
    catch_up();
    stall_ps = 0;
    const bool option = addr - kOptionBase < kOptionSize;
    if (!(cr_ & (option ? OPTPG : PG))) {
        error("write to " + hex(addr) + " with CR." + (option ? "OPTPG" : "PG") + " clear (bus error)");
        return false;
    }
    if (width != 2 || (addr & 1)) {
        error(std::to_string(width * 8) + "-bit write to " + hex(addr) +
              " while programming: the FPEC takes aligned half-words only (bus error)");
        return false;
    }
    // A store while BSY waits for the operation before it.
    if (busy()) {
        // catch_up() has run, so done_ps_ lies ahead and the difference cannot wrap. With 10 us
        // left, a successful store reports 62.5 us: the wait plus its own programming time.
        stall_ps = done_ps_ - clock_.ps();
        finish();
    }
    const uint16_t half = static_cast<uint16_t>(value);
    if (option) return program_option(addr, half, stall_ps);
    if (protected_page(addr)) {
        sr_ |= WRPRTERR;
        log_.guest_warning(clock_.ps(), "FLASH: write to write-protected " + hex(addr) + ": WRPRTERR, not programmed");
        update_irq();
        return true;
    }
    uint8_t* p = flash_ + (addr - kFlashBase);
    const uint16_t old = static_cast<uint16_t>(p[0] | p[1] << 8);
    // 0x0000 may go over anything, but any other value needs a cell at 0xFFFF: 0x00FF over 0x0FFF
    // is refused although it only clears bits.
    if (old != 0xFFFF && half != 0) {
        sr_ |= PGERR;
        log_.guest_warning(clock_.ps(), "FLASH: " + hex16(half) + " to " + hex(addr) + ", which holds " + hex16(old) +
                                            " and is not erased: PGERR, not programmed");
        update_irq();
        return true;
    }
    p[0] = static_cast<uint8_t>(half);
    p[1] = static_cast<uint8_t>(half >> 8);
    written(addr, 2);
    ar_ = addr;
    start(kProgramPs);
    stall_ps += kProgramPs;
    return true;
}

// An option byte takes the low byte of the half-word; the FPEC writes its complement.
bool FlashIf::program_option(uint32_t addr, uint16_t half, uint64_t& stall_ps) {
    uint8_t* p = options_ + (addr - kOptionBase);
    if (p[0] != 0xFF || p[1] != 0xFF) {
        sr_ |= PGERR;
        log_.guest_warning(clock_.ps(), "FLASH: option byte at " + hex(addr) + " not erased: PGERR, not programmed");
        update_irq();
        return true;
    }
    p[0] = static_cast<uint8_t>(half);
    // Half-word 0x12A5 stores the bytes A5 5A: the high byte is dropped.
    p[1] = static_cast<uint8_t>(~half);
    ar_ = addr;
    start(kProgramPs);
    stall_ps += kProgramPs;
    return true;
}

}  // namespace vb
