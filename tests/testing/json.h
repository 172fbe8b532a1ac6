// The strict JSON reader the tests check the programs' files with: the
// dataset's own (dataset/json_read.h).
#pragma once

#include "dataset/json_read.h"

namespace drivlet::test {

using dataset::Json;
using dataset::ParseJson;

}  // namespace drivlet::test
