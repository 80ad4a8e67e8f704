// The application object: board bring-up and the main loop.
#pragma once

class Orvik {
 public:
  void begin();
  void loop();
};

extern Orvik orvik;

// Arms the brown-out interrupt (start-up step after the power-loss record is read).
void configure_bod();
