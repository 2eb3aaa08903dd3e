// The start-up of the query-capture library.
#pragma once

namespace ks::querycapture {

// Builds what the query-capture library needs built before it is used, once per process: the
// first call does the work and every other call, concurrent or later, waits for it and then
// returns. main calls it before any other thread starts. The library's tables are constant data;
// only the few values below the tables are made here.
void Initialize();

}  // namespace ks::querycapture
