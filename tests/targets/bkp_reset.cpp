// The backup registers across a system reset: the first boot finds DR1 clear,
// writes DR1 and DR42 and asks SYSRESETREQ; the second finds them kept, sees
// a write without DBP ignored, and reports through semihosting.
#include "backup.h"
#include "vectors.h"

using namespace target;

namespace {
constexpr uint32_t kMark = 0xB007;
}  // namespace

extern "C" void reset() {
    reg(kApb1enr) = reg(kApb1enr) | kPwrEn | kBkpEn;
    const uint32_t dr1 = bkp_dr(1);
    if (dr1 != kMark) {
        report("boot 1: DR1", dr1);
        open_backup_domain();
        bkp_dr(1) = kMark;
        bkp_dr(42) = 0x4242;
        reg(kAircr) = 0x05FA0004;  // SYSRESETREQ
        for (;;) {
        }
    }
    report("boot 2: DR1", dr1);
    report("boot 2: DR42", bkp_dr(42));
    report("boot 2: RCC CSR", reg(kRccCsr) & 0xFC000000);
    report("boot 2: PWR CR", reg(kPwrCr));
    bkp_dr(2) = 0x1234;  // DBP is 0 after the reset: ignored
    report("boot 2: DR2 without DBP", bkp_dr(2));
    open_backup_domain();
    bkp_dr(2) = 0x1234;
    report("boot 2: DR2 with DBP", bkp_dr(2));
    exit_run();
}
TARGET_VECTORS(reset)
