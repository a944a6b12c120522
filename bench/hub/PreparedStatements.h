#pragma once
// How many SQL statements this process has prepared so far: the benchmarks wrap SQLite's
// sqlite3_prepare_v2 to show that an operation's statements do not grow with the rows it reads.
long PreparedStatements();
