// `dv-dataset check`: the checker of a dataset folder, with its repair.
#pragma once

namespace drivlet::dataset {

// Runs `check [--repair] [--verify-images] DIR [SET...]`; args are what
// follows the word check. Prints one line per problem and a summary per
// set on standard output; returns the exit status: 0 when everything
// holds (with --repair, once repaired), 1 when anything is wrong or the
// folder's lock is held, 2 for bad usage.
int CheckCommand(int argc, char** argv);

}  // namespace drivlet::dataset
