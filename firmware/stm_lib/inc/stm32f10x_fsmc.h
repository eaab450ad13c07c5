// FSMC NOR/SRAM bank set-up.
#pragma once

#include "stm32f10x.h"

// These are indices into BTCR, not bank numbers: sub-bank n has its control register at 2 * (n -
// 1) and its timing register one further on. Sub-bank 4 gives 6, so BTCR[6] is BCR4, BTCR[7] is
// BTR4 and BWTR[6] is BWTR4.
inline constexpr uint32_t FSMC_Bank1_NORSRAM1 = 0;
inline constexpr uint32_t FSMC_Bank1_NORSRAM2 = 2;
inline constexpr uint32_t FSMC_Bank1_NORSRAM3 = 4;
inline constexpr uint32_t FSMC_Bank1_NORSRAM4 = 6;

// Values for BCRx stand at their final bit positions and are combined by OR without a shift.
inline constexpr uint32_t FSMC_DataAddressMux_Disable = 0x0000;
inline constexpr uint32_t FSMC_MemoryType_SRAM = 0x0000;
inline constexpr uint32_t FSMC_MemoryDataWidth_16b = 0x0010;
inline constexpr uint32_t FSMC_BurstAccessMode_Disable = 0x0000;
inline constexpr uint32_t FSMC_AsynchronousWait_Enable = 0x8000;
inline constexpr uint32_t FSMC_WaitSignalPolarity_Low = 0x0000;
inline constexpr uint32_t FSMC_WrapMode_Disable = 0x0000;
inline constexpr uint32_t FSMC_WaitSignalActive_BeforeWaitState = 0x0000;
inline constexpr uint32_t FSMC_WriteOperation_Enable = 0x1000;
inline constexpr uint32_t FSMC_WaitSignal_Disable = 0x0000;
inline constexpr uint32_t FSMC_ExtendedMode_Disable = 0x0000;
inline constexpr uint32_t FSMC_ExtendedMode_Enable = 0x4000;
inline constexpr uint32_t FSMC_WriteBurst_Disable = 0x0000;
inline constexpr uint32_t FSMC_AccessMode_A = 0x00000000;

struct FSMC_NORSRAMTimingInitTypeDef {
    // Timings are plain numbers, shifted into place later. Each has a 4-bit field, 0 to 15, except
    // the data setup time with 8 bits.
    uint32_t FSMC_AddressSetupTime;
    uint32_t FSMC_AddressHoldTime;
    uint32_t FSMC_DataSetupTime;
    uint32_t FSMC_BusTurnAroundDuration;
    uint32_t FSMC_CLKDivision;
    uint32_t FSMC_DataLatency;
    uint32_t FSMC_AccessMode;
};

struct FSMC_NORSRAMInitTypeDef {
    uint32_t FSMC_Bank;
    uint32_t FSMC_DataAddressMux;
    uint32_t FSMC_MemoryType;
    uint32_t FSMC_MemoryDataWidth;
    uint32_t FSMC_BurstAccessMode;
    uint32_t FSMC_AsynchronousWait;
    uint32_t FSMC_WaitSignalPolarity;
    uint32_t FSMC_WrapMode;
    uint32_t FSMC_WaitSignalActive;
    uint32_t FSMC_WriteOperation;
    uint32_t FSMC_WaitSignal;
    uint32_t FSMC_ExtendedMode;
    uint32_t FSMC_WriteBurst;
    // Read on every init, so it must point to a valid record; without extended mode it times
    // writes as well.
    FSMC_NORSRAMTimingInitTypeDef* FSMC_ReadWriteTimingStruct;
    // Read only when FSMC_ExtendedMode is FSMC_ExtendedMode_Enable.
    FSMC_NORSRAMTimingInitTypeDef* FSMC_WriteTimingStruct;
};

extern "C" {
void FSMC_NORSRAMInit(FSMC_NORSRAMInitTypeDef* FSMC_NORSRAMInitStruct);
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState);
}
