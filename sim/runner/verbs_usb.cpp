// Scenario verbs of the USB serial port: bytes to the board, waiting for its output, and what
// the PC does with the cable and the port.
#include "scenario_runner.h"

namespace sim {

namespace {

void checkText(const ScenarioLine& l, size_t maxArgs) {
  if (l.args.empty() || l.args.size() > maxArgs) {
    throw std::invalid_argument(maxArgs == 1 ? "takes 1 argument(s)" : "takes 1 to " + std::to_string(maxArgs) + " arguments");
  }
  if (!l.args[0].quoted) throw std::invalid_argument("the text must be a string in double quotes");
}

const char* const kUsbActions[] = {"plug", "unplug", "open", "close", "pause", "resume"};

bool usbAction(const std::string& word) {
  for (const char* a : kUsbActions) {
    if (word == a) return true;
  }
  return false;
}

}  // namespace

void addUsbVerbs(VerbTable& verbs) {
  verbs.add("send", {"send \"TEXT\"",
                     [](const ScenarioLine& l) { checkText(l, 1); },
                     [](ScenarioRunner& r, const ScenarioLine& l) {
                       r.board().world().usbHost().write(l.args[0].text);
                       return true;
                     }});

  verbs.add("expect", {"expect \"TEXT\" [SECONDS]",
                       [](const ScenarioLine& l) {
                         checkText(l, 2);
                         if (l.args.size() == 2) argSeconds(l, 1);
                       },
                       [](ScenarioRunner& r, const ScenarioLine& l) {
                         const Nanos timeout = l.args.size() == 2 ? argSeconds(l, 1) : 10 * kSec;
                         UsbHost& host = r.board().world().usbHost();
                         return expectOnStream(
                             r, l, "USB", [&host]() -> const std::string& { return host.received(); }, l.args[0].text,
                             timeout);
                       }});

  verbs.add("usb", {"usb plug|unplug|open|close|pause|resume   (cable, port open by the PC, PC reading)",
                    [](const ScenarioLine& l) {
                      if (l.args.size() != 1 || l.args[0].quoted || !usbAction(l.args[0].text)) {
                        throw std::invalid_argument("takes one of plug, unplug, open, close, pause, resume");
                      }
                    },
                    [](ScenarioRunner& r, const ScenarioLine& l) {
                      UsbHost& host = r.board().world().usbHost();
                      const std::string& a = l.args[0].text;
                      if (a == "plug" || a == "unplug") host.plug(a == "plug");
                      else if (a == "open" || a == "close") host.setPortOpen(a == "open");
                      else host.setReading(a == "resume");
                      return true;
                    }});
}

}  // namespace sim
