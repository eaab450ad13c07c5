#!/bin/sh
# Size report of the firmware image: flash, RAM and the stack reserve.
set -eu
elf=$1
nm=arm-none-eabi-nm
sym() { $nm "$elf" | awk -v s="$1" '$3 == s { print $1 }'; }
hex() { printf '%d' "0x$1"; }
text=$(arm-none-eabi-size -A "$elf" | awk '$1 == ".isr_vector" || $1 == ".text" || $1 == ".rodata" || $1 == ".ARM.exidx" || $1 == ".init_array" { s += $2 } END { print s + 0 }')
sdata=$(hex "$(sym _sdata)"); edata=$(hex "$(sym _edata)")
sbss=$(hex "$(sym _sbss)"); ebss=$(hex "$(sym _ebss)")
stack=$($nm -S "$elf" | awk '$4 == "pulStack" { print $2 }')
stack=$(hex "$stack")
data=$((edata - sdata)); bss=$((ebss - sbss))
flash=$((text + data))
echo "quorvel size report"
printf '  flash: %7d bytes of 524288 (code and constants %d, data image %d)\n' "$flash" "$text" "$data"
printf '  RAM:   %7d bytes of  65536 (data %d, bss %d, stack %d)\n' $((data + bss + stack)) "$data" "$bss" "$stack"
printf '  stack reserve: %d bytes (pulStack in .co_stack)\n' "$stack"
