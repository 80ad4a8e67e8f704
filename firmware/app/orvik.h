// The application object: board bring-up and the main loop.
#pragma once

class Orvik {
 public:
  void begin();
  void loop();
};

extern Orvik orvik;
