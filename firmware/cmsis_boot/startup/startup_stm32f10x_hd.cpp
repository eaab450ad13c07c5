// Vector table and reset routine of the STM32F10x high-density line.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "system_stm32f10x.h"

// Boundaries of the initialised and zero-initialised data, from the linker script.
extern "C" uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];

extern "C" int main(void);

// The whole stack of the firmware: the vector table's first word points past its end.
constexpr std::size_t kStackWords = 256;
extern "C" {
// The stack grows down from the end of this array towards pulStack[0]. No other stack is set up
// here, so these words carry the frames of main and its callees and those of any interrupt taken
// on top. The 8-byte alignment is what the Arm procedure call standard asks of the stack pointer
// at a public call.
[[gnu::section(".co_stack")]] alignas(8) uint32_t pulStack[kStackWords];
}
// 256 words of 4 bytes make 1024. A change of kStackWords has to be made here too, which keeps the
// RAM cost of the stack a deliberate choice.
static_assert(sizeof pulStack == 1024);

// Every handler the firmware does not define falls here and stops.
extern "C" void Default_Handler(void) {
    // Never returning keeps the exception active, so interrupts of the same or lower priority stay
    // blocked. A debugger halted here can read the number of the active exception from the low
    // bits of SCB->ICSR.
    for (;;) {
    }
}

// A weak alias gives way at link time to an ordinary definition of the same name in another file.
// The match is by symbol, hence extern "C": a handler defined with C++ linkage or a misspelt name
// links without complaint and leaves the vector on Default_Handler. The alias target must be
// defined in this same file.
#define DEFAULT_HANDLER(name) extern "C" void name(void) __attribute__((weak, alias("Default_Handler")))

// stm32f10x_it.cpp defines the nine system handlers from here to SysTick_Handler, so these aliases
// yield to its versions.
DEFAULT_HANDLER(NMI_Handler);
DEFAULT_HANDLER(HardFault_Handler);
DEFAULT_HANDLER(MemManage_Handler);
DEFAULT_HANDLER(BusFault_Handler);
DEFAULT_HANDLER(UsageFault_Handler);
DEFAULT_HANDLER(SVC_Handler);
DEFAULT_HANDLER(DebugMon_Handler);
DEFAULT_HANDLER(PendSV_Handler);
DEFAULT_HANDLER(SysTick_Handler);
// From here on come the device interrupts. The order of these declarations has no effect; only the
// position in g_pfnVectors ties a name to an interrupt.
DEFAULT_HANDLER(WWDG_IRQHandler);
DEFAULT_HANDLER(PVD_IRQHandler);
DEFAULT_HANDLER(TAMPER_IRQHandler);
DEFAULT_HANDLER(RTC_IRQHandler);
DEFAULT_HANDLER(FLASH_IRQHandler);
DEFAULT_HANDLER(RCC_IRQHandler);
DEFAULT_HANDLER(EXTI0_IRQHandler);
DEFAULT_HANDLER(EXTI1_IRQHandler);
DEFAULT_HANDLER(EXTI2_IRQHandler);
DEFAULT_HANDLER(EXTI3_IRQHandler);
DEFAULT_HANDLER(EXTI4_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel1_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel2_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel3_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel4_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel5_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel6_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel7_IRQHandler);
DEFAULT_HANDLER(ADC1_2_IRQHandler);
DEFAULT_HANDLER(USB_HP_CAN1_TX_IRQHandler);
DEFAULT_HANDLER(USB_LP_CAN1_RX0_IRQHandler);
DEFAULT_HANDLER(CAN1_RX1_IRQHandler);
DEFAULT_HANDLER(CAN1_SCE_IRQHandler);
DEFAULT_HANDLER(EXTI9_5_IRQHandler);
DEFAULT_HANDLER(TIM1_BRK_IRQHandler);
DEFAULT_HANDLER(TIM1_UP_IRQHandler);
DEFAULT_HANDLER(TIM1_TRG_COM_IRQHandler);
DEFAULT_HANDLER(TIM1_CC_IRQHandler);
DEFAULT_HANDLER(TIM2_IRQHandler);
DEFAULT_HANDLER(TIM3_IRQHandler);
DEFAULT_HANDLER(TIM4_IRQHandler);
DEFAULT_HANDLER(I2C1_EV_IRQHandler);
DEFAULT_HANDLER(I2C1_ER_IRQHandler);
DEFAULT_HANDLER(I2C2_EV_IRQHandler);
DEFAULT_HANDLER(I2C2_ER_IRQHandler);
DEFAULT_HANDLER(SPI1_IRQHandler);
DEFAULT_HANDLER(SPI2_IRQHandler);
DEFAULT_HANDLER(USART1_IRQHandler);
DEFAULT_HANDLER(USART2_IRQHandler);
DEFAULT_HANDLER(USART3_IRQHandler);
DEFAULT_HANDLER(EXTI15_10_IRQHandler);
DEFAULT_HANDLER(RTCAlarm_IRQHandler);
DEFAULT_HANDLER(USBWakeUp_IRQHandler);
DEFAULT_HANDLER(TIM8_BRK_IRQHandler);
DEFAULT_HANDLER(TIM8_UP_IRQHandler);
DEFAULT_HANDLER(TIM8_TRG_COM_IRQHandler);
DEFAULT_HANDLER(TIM8_CC_IRQHandler);
DEFAULT_HANDLER(ADC3_IRQHandler);
DEFAULT_HANDLER(FSMC_IRQHandler);
DEFAULT_HANDLER(SDIO_IRQHandler);
DEFAULT_HANDLER(TIM5_IRQHandler);
DEFAULT_HANDLER(SPI3_IRQHandler);
DEFAULT_HANDLER(UART4_IRQHandler);
DEFAULT_HANDLER(UART5_IRQHandler);
DEFAULT_HANDLER(TIM6_IRQHandler);
DEFAULT_HANDLER(TIM7_IRQHandler);
DEFAULT_HANDLER(DMA2_Channel1_IRQHandler);
DEFAULT_HANDLER(DMA2_Channel2_IRQHandler);
DEFAULT_HANDLER(DMA2_Channel3_IRQHandler);
DEFAULT_HANDLER(DMA2_Channel4_5_IRQHandler);

#undef DEFAULT_HANDLER

namespace {
// Copy the initialised data's load image from flash. Volatile, so that the
// compiler cannot turn the loop into a memcpy call before RAM is ready.
void copyData() {
    // The linker script gives this data two addresses: _sidata is where its image is stored,
    // _sdata where the program uses it.
    const volatile uint32_t* src = _sidata;
    volatile uint32_t* dst = _sdata;
    // The bounds are separate symbols, so they are subtracted as integers rather than as pointers
    // into one array. From 0x20000000 to 0x20000010 is 16 bytes, or 4 words. The division drops a
    // remainder, so the linker script must keep both bounds on a 4-byte boundary.
    const std::size_t words = (reinterpret_cast<uintptr_t>(_edata) - reinterpret_cast<uintptr_t>(_sdata)) / 4;
    for (std::size_t i = 0; i < words; ++i) dst[i] = src[i];
}

// Zero the zero-initialised data, word by word for the same reason.
void clearBss() {
    volatile uint32_t* dst = _sbss;
    const std::size_t words = (reinterpret_cast<uintptr_t>(_ebss) - reinterpret_cast<uintptr_t>(_sbss)) / 4;
    // With equal bounds the count is 0 and nothing is written.
    for (std::size_t i = 0; i < words; ++i) dst[i] = 0;
}
}  // namespace

// Entered with the stack pointer loaded from the table; main never returns.
extern "C" void Default_Reset_Handler(void) {
    // RAM is made ready before any other function runs, so SystemInit and main can rely on the
    // values of globals. A global written earlier would be overwritten by these two loops.
    copyData();
    clearBss();
    // The copying above still runs on the clock the chip has at reset; main starts with the clock
    // tree already set up.
    SystemInit();
    // No constructors are run on the way to main, so a global object needs an initial value the
    // compiler can work out.
    main();
}

// Being weak, the reset entry can be replaced by defining Reset_Handler elsewhere. The replacement
// then takes over the data copy, the zeroing, SystemInit and the call of main.
extern "C" void Reset_Handler(void) __attribute__((weak, alias("Default_Reset_Handler")));

// One table word: the initial stack pointer, a handler, or a plain constant.
union Vector {
    // All three members are 4 bytes wide on this 32-bit core, so each element fills exactly one
    // table word. The designated initialisers below choose which member is set.
    uint32_t* stack;
    void (*handler)(void);
    uint32_t word;
};

// The vendor's boot-in-RAM word: ldr.w pc, [pc, #-0x108]. Never executed on a
// start from flash.
constexpr uint32_t kBootRam = 0xF108F85F;

// At reset the core loads word 0 into the stack pointer and jumps through word 1; afterwards it
// finds a handler purely by index, device interrupt n at 16 + n. EXTI0 is interrupt 6 and so sits
// at index 22. The zero words hold reserved places and must stay. No code refers to the table, so
// gnu::used keeps the compiler from dropping it, and constinit ensures no start-up code is needed
// to fill it. The linker script must place .isr_vector at the address SystemInit writes to
// SCB->VTOR.
extern "C" [[gnu::used, gnu::section(".isr_vector")]] constinit const Vector g_pfnVectors[] = {
    {.stack = std::end(pulStack)},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.handler = MemManage_Handler},
    {.handler = BusFault_Handler},
    {.handler = UsageFault_Handler},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.word = 0},
    {.handler = SVC_Handler},
    {.handler = DebugMon_Handler},
    {.word = 0},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    // Device interrupts 0..59.
    {.handler = WWDG_IRQHandler},
    {.handler = PVD_IRQHandler},
    {.handler = TAMPER_IRQHandler},
    {.handler = RTC_IRQHandler},
    {.handler = FLASH_IRQHandler},
    {.handler = RCC_IRQHandler},
    {.handler = EXTI0_IRQHandler},
    {.handler = EXTI1_IRQHandler},
    {.handler = EXTI2_IRQHandler},
    {.handler = EXTI3_IRQHandler},
    {.handler = EXTI4_IRQHandler},
    {.handler = DMA1_Channel1_IRQHandler},
    {.handler = DMA1_Channel2_IRQHandler},
    {.handler = DMA1_Channel3_IRQHandler},
    {.handler = DMA1_Channel4_IRQHandler},
    {.handler = DMA1_Channel5_IRQHandler},
    {.handler = DMA1_Channel6_IRQHandler},
    {.handler = DMA1_Channel7_IRQHandler},
    {.handler = ADC1_2_IRQHandler},
    {.handler = USB_HP_CAN1_TX_IRQHandler},
    {.handler = USB_LP_CAN1_RX0_IRQHandler},
    {.handler = CAN1_RX1_IRQHandler},
    {.handler = CAN1_SCE_IRQHandler},
    {.handler = EXTI9_5_IRQHandler},
    {.handler = TIM1_BRK_IRQHandler},
    {.handler = TIM1_UP_IRQHandler},
    {.handler = TIM1_TRG_COM_IRQHandler},
    {.handler = TIM1_CC_IRQHandler},
    {.handler = TIM2_IRQHandler},
    {.handler = TIM3_IRQHandler},
    {.handler = TIM4_IRQHandler},
    {.handler = I2C1_EV_IRQHandler},
    {.handler = I2C1_ER_IRQHandler},
    {.handler = I2C2_EV_IRQHandler},
    {.handler = I2C2_ER_IRQHandler},
    {.handler = SPI1_IRQHandler},
    {.handler = SPI2_IRQHandler},
    {.handler = USART1_IRQHandler},
    {.handler = USART2_IRQHandler},
    {.handler = USART3_IRQHandler},
    {.handler = EXTI15_10_IRQHandler},
    {.handler = RTCAlarm_IRQHandler},
    {.handler = USBWakeUp_IRQHandler},
    {.handler = TIM8_BRK_IRQHandler},
    {.handler = TIM8_UP_IRQHandler},
    {.handler = TIM8_TRG_COM_IRQHandler},
    {.handler = TIM8_CC_IRQHandler},
    {.handler = ADC3_IRQHandler},
    {.handler = FSMC_IRQHandler},
    {.handler = SDIO_IRQHandler},
    {.handler = TIM5_IRQHandler},
    {.handler = SPI3_IRQHandler},
    {.handler = UART4_IRQHandler},
    {.handler = UART5_IRQHandler},
    {.handler = TIM6_IRQHandler},
    {.handler = TIM7_IRQHandler},
    {.handler = DMA2_Channel1_IRQHandler},
    {.handler = DMA2_Channel2_IRQHandler},
    {.handler = DMA2_Channel3_IRQHandler},
    {.handler = DMA2_Channel4_5_IRQHandler},
    {.word = kBootRam},
};
// 16 core words, 60 device interrupts and the boot word make 77. This catches a lost or extra
// entry, but not two that have changed places.
static_assert(std::size(g_pfnVectors) == 77);
