// The sketch entry: the board core calls setup() once after reset and loop() forever.
#include "app/orvik.h"
#include "orvik/core.h"

void setup() { orvik.begin(); }

void loop() { orvik.loop(); }
