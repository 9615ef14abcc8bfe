#include "ui/QtHost.h"

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace osdflash {

void QtHost::ProcessMessages() { QCoreApplication::processEvents(); }

int QtHost::MillisecondField() { return SteadyMillisecondField(); }

void QtHost::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace osdflash
