// FSMC NOR/SRAM bank set-up.
#include "stm32f10x_fsmc.h"

namespace {
// BCRx: the init record carries its fields already in place.
constexpr uint32_t FSMC_BCR_MBKEN = 1u << 0;
constexpr uint32_t FSMC_BCR_MTYP_Pos = 2;  // [3:2] 00 SRAM, 01 PSRAM, 10 NOR flash
constexpr uint32_t FSMC_BCR_MTYP_Msk = 0x3u << FSMC_BCR_MTYP_Pos;
// Shifts first and masks second, so an oversized value cannot spill into the neighbouring fields.
// A type of 2 becomes 0x8.
constexpr uint32_t FSMC_BCR_MTYP(uint32_t v) { return (v << FSMC_BCR_MTYP_Pos) & FSMC_BCR_MTYP_Msk; }
constexpr uint32_t FSMC_BCR_FACCEN = 1u << 6;

// BTRx and BWTRx timing fields, in AHB clock cycles.
constexpr uint32_t FSMC_BTR_ADDSET_Pos = 0;    // [3:0]
constexpr uint32_t FSMC_BTR_ADDSET_Msk = 0xFu << FSMC_BTR_ADDSET_Pos;
// A value beyond the field loses its high bits instead of saturating: 17 cycles would be stored as
// 1. The other timing helpers behave the same way.
constexpr uint32_t FSMC_BTR_ADDSET(uint32_t v) { return (v << FSMC_BTR_ADDSET_Pos) & FSMC_BTR_ADDSET_Msk; }
constexpr uint32_t FSMC_BTR_ADDHLD_Pos = 4;    // [7:4]
constexpr uint32_t FSMC_BTR_ADDHLD_Msk = 0xFu << FSMC_BTR_ADDHLD_Pos;
constexpr uint32_t FSMC_BTR_ADDHLD(uint32_t v) { return (v << FSMC_BTR_ADDHLD_Pos) & FSMC_BTR_ADDHLD_Msk; }
constexpr uint32_t FSMC_BTR_DATAST_Pos = 8;    // [15:8]
constexpr uint32_t FSMC_BTR_DATAST_Msk = 0xFFu << FSMC_BTR_DATAST_Pos;
constexpr uint32_t FSMC_BTR_DATAST(uint32_t v) { return (v << FSMC_BTR_DATAST_Pos) & FSMC_BTR_DATAST_Msk; }
constexpr uint32_t FSMC_BTR_BUSTURN_Pos = 16;  // [19:16] BTRx only: reserved in BWTRx
constexpr uint32_t FSMC_BTR_BUSTURN_Msk = 0xFu << FSMC_BTR_BUSTURN_Pos;
constexpr uint32_t FSMC_BTR_BUSTURN(uint32_t v) { return (v << FSMC_BTR_BUSTURN_Pos) & FSMC_BTR_BUSTURN_Msk; }
constexpr uint32_t FSMC_BTR_CLKDIV_Pos = 20;   // [23:20]
constexpr uint32_t FSMC_BTR_CLKDIV_Msk = 0xFu << FSMC_BTR_CLKDIV_Pos;
constexpr uint32_t FSMC_BTR_CLKDIV(uint32_t v) { return (v << FSMC_BTR_CLKDIV_Pos) & FSMC_BTR_CLKDIV_Msk; }
constexpr uint32_t FSMC_BTR_DATLAT_Pos = 24;   // [27:24]
constexpr uint32_t FSMC_BTR_DATLAT_Msk = 0xFu << FSMC_BTR_DATLAT_Pos;
constexpr uint32_t FSMC_BTR_DATLAT(uint32_t v) { return (v << FSMC_BTR_DATLAT_Pos) & FSMC_BTR_DATLAT_Msk; }
constexpr uint32_t FSMC_BTR_ACCMOD_Msk = 0x3u << 28;  // [29:28], passed already in place

// A write timing register without extended mode is left at its reset value.
constexpr uint32_t kBwtrReset = 0x0FFFFFFF;

// Built in place, 0x8, so that it compares directly with the FSMC_MemoryType field of the init
// record.
constexpr uint32_t FSMC_MemoryType_NOR = FSMC_BCR_MTYP(0x2);

// The fields are joined unmasked, so a stray bit in any of them reaches the register. A 16-bit
// SRAM with writes and extended mode enabled gives 0x0010 | 0x1000 | 0x4000 = 0x5010.
uint32_t controlWord(const FSMC_NORSRAMInitTypeDef& s) {
    const uint32_t bcr = s.FSMC_DataAddressMux | s.FSMC_MemoryType | s.FSMC_MemoryDataWidth |
                         s.FSMC_BurstAccessMode | s.FSMC_WaitSignalPolarity | s.FSMC_WrapMode |
                         s.FSMC_WaitSignalActive | s.FSMC_WriteOperation | s.FSMC_WaitSignal |
                         s.FSMC_ExtendedMode | s.FSMC_AsynchronousWait | s.FSMC_WriteBurst;
    // NOR flash reads go wrong unless flash access is enabled.
    return s.FSMC_MemoryType == FSMC_MemoryType_NOR ? bcr | FSMC_BCR_FACCEN : bcr;
}

// Bus turnaround is left out because those bits are reserved in BWTRx; timingWord adds them for
// BTRx.
uint32_t writeTimingWord(const FSMC_NORSRAMTimingInitTypeDef& t) {
    return FSMC_BTR_ADDSET(t.FSMC_AddressSetupTime) | FSMC_BTR_ADDHLD(t.FSMC_AddressHoldTime) |
           FSMC_BTR_DATAST(t.FSMC_DataSetupTime) | FSMC_BTR_CLKDIV(t.FSMC_CLKDivision) |
           FSMC_BTR_DATLAT(t.FSMC_DataLatency) | (t.FSMC_AccessMode & FSMC_BTR_ACCMOD_Msk);
}

// An address setup of 1, a data setup of 5 and a turnaround of 2, the rest zero, give 0x1 | 0x500
// | 0x20000 = 0x20501.
uint32_t timingWord(const FSMC_NORSRAMTimingInitTypeDef& t) {
    return writeTimingWord(t) | FSMC_BTR_BUSTURN(t.FSMC_BusTurnAroundDuration);
}
}  // namespace

extern "C" {
// The bank stays disabled until FSMC_NORSRAMCmd.
void FSMC_NORSRAMInit(FSMC_NORSRAMInitTypeDef* FSMC_NORSRAMInitStruct) {
    // The records are only read during the call and no pointer to them is kept, so the caller may
    // build them on its stack.
    const FSMC_NORSRAMInitTypeDef& s = *FSMC_NORSRAMInitStruct;
    // This replaces the whole register, enable bit included, so a bank already running is switched
    // off and needs FSMC_NORSRAMCmd again.
    FSMC_Bank1->BTCR[s.FSMC_Bank] = controlWord(s);
    FSMC_Bank1->BTCR[s.FSMC_Bank + 1] = timingWord(*s.FSMC_ReadWriteTimingStruct);
    // The same index serves BWTR because its entries are also two apart. The write record is not
    // touched when extended mode is off, so its pointer may then be left unset.
    FSMC_Bank1E->BWTR[s.FSMC_Bank] =
        s.FSMC_ExtendedMode == FSMC_ExtendedMode_Enable ? writeTimingWord(*s.FSMC_WriteTimingStruct) : kBwtrReset;
}

// Call this after FSMC_NORSRAMInit. It reads the control register back and changes only the enable
// bit, so the configuration survives switching the bank off and on.
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState) {
    const uint32_t bcr = FSMC_Bank1->BTCR[FSMC_Bank];
    FSMC_Bank1->BTCR[FSMC_Bank] = NewState != DISABLE ? bcr | FSMC_BCR_MBKEN : bcr & ~FSMC_BCR_MBKEN;
}
}
