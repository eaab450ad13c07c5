/* An on-target unit test: newlib's printf and exit over ARM semihosting
   (--specs=rdimon.specs), run on the board with `vboard run unit_test.elf
   --semihosting`, or under QEMU with -semihosting. The exit status is the
   number of failed cases. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int failures;

#define CHECK(cond)                                                       \
    do {                                                                  \
        if (cond) {                                                       \
            printf("ok   %s\n", #cond);                                   \
        } else {                                                          \
            printf("FAIL %s (%s:%d)\n", #cond, __FILE__, __LINE__);       \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

static unsigned crc8(const unsigned char *p, unsigned n) {
    unsigned crc = 0;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    return crc;
}

int main(void) {
    const unsigned char check[] = "123456789";
    CHECK(crc8(check, 9) == 0xF4);
    CHECK(crc8(check, 0) == 0);
    char *heap = malloc(1024);
    CHECK(heap != NULL);
    free(heap);
    CHECK(time(NULL) > 0);
    printf("%d failed\n", failures);
    return failures;
}
