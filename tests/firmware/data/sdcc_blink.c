// A small FX2 program: counts on port B from a table, with a timer interrupt.
__sfr __at(0x80) IOA;
__sfr __at(0x90) IOB;
__sfr __at(0x89) TMOD;
__sfr __at(0x8C) TH0;
__sbit __at(0x8C) TR0;
__sbit __at(0xA9) ET0;
__sbit __at(0xAF) EA;

static const __code unsigned char pattern[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                                               0x81, 0x42, 0x24, 0x18, 0xFF, 0x00, 0xAA, 0x55};
// Above 0x2000, where the download writes through the loader.
const __code __at(0x2100) char banner[] = "blink 1.0 for the test board";

volatile unsigned char ticks;

void timer0(void) __interrupt(1) { ++ticks; }

void main(void) {
  unsigned char i = 0;
  TMOD = 0x01;
  ET0 = 1;
  EA = 1;
  TR0 = 1;
  for (;;) {
    IOB = pattern[i & 15];
    IOA = banner[i % (sizeof banner - 1)];
    while (ticks < 4) {
    }
    ticks = 0;
    ++i;
  }
}
