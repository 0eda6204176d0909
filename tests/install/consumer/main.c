/* Finds the boards the installed library sees: with the simulation library
 * and VELMORA_SIMULATE unset, one blank FX2LP. */
#include <stdio.h>

#include <velmora.h>

int main(void) {
  int32_t count = 0;
  uint8_t addresses[256];
  if (Search_For_Boards(0x04B4, 0x8613, &count, addresses) != VELMORA_RET_SUCCESS) return 1;
  printf("%d board(s)\n", (int)count);
  return count == 1 ? 0 : 1;
}
