#pragma once

#include <QString>

#include "update/ImagePreview.h"
#include "update/StatusDisplay.h"

namespace osdflash {

// The words the window adds to the failure advice that osdflash-cli prints
// too: the Update picture takes one click per run, so after a failure the
// user learns that a new attempt means starting OsdFlash again, and after
// "File Error" how to give it a file.
//
// advice: FailureAdvice's words for the picture shown; update_over: the
// update's handler has returned (a watchdog's "Programming Fail" during the
// transfer gets nothing added, since the update goes on).
QString WindowAdvice(Indicator shown, const QString& advice, bool update_over);

// The Update picture's tooltip: which file a click flashes (name, folder,
// data bytes and blocks), or why the update would refuse it.
QString UpdateTooltip(const QString& file, const ImagePreview& preview);

}  // namespace osdflash
