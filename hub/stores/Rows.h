#pragma once
// The one way a store reads rows: a statement prepared, its values bound in order, and each row
// handed to the caller. A statement that cannot be prepared or bound, or that stops before its
// last row (a busy or locked database, a full disk, a row that cannot be read), is reported as a
// failure, never as the end of the rows (or, for a read of one row, as no row): the caller
// decides whether the rows handed on before it stand.
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "foundation/Db.h"
#include "hub/stores/Write.h"

namespace Processor::Stores {

// Hands each row of the prepared and bound statement to `row`, which may return false to stop
// (a stop is no failure). False when a step failed; the rows read before it were handed on.
template <class Row>
bool ForEachRow(db::query& q, Row&& row)
{
    while (q.step()) {
        if constexpr (std::is_same_v<std::invoke_result_t<Row&, db::query&>, bool>) {
            if (!row(q))
                return true;
        } else {
            row(q);
        }
    }
    return q.last_result() == db::result::done;
}

// The same for a statement of its own on `con`; false also when it could not be prepared or bound.
template <class Row>
bool ForEachRow(db::connection& con, std::string_view sql, std::initializer_list<Value> values, Row&& row)
{
    db::query q(con);
    return q.prepare(sql) == db::result::ok && Bind(q, values) && ForEachRow(q, row);
}

// Hands the first row of the prepared and bound statement, when there is one, to `row`.
template <class Row>
Lookup ReadRow(db::query& q, Row&& row)
{
    bool found = false;
    const bool read = ForEachRow(q, [&](db::query& r) {
        row(r);
        found = true;
        return false;
    });
    return !read ? Lookup::failed : found ? Lookup::found : Lookup::none;
}

// The same for a statement of its own on `con`; failed also when it could not be prepared or bound.
template <class Row>
Lookup ReadRow(db::connection& con, std::string_view sql, std::initializer_list<Value> values, Row&& row)
{
    db::query q(con);
    if (q.prepare(sql) != db::result::ok || !Bind(q, values))
        return Lookup::failed;
    return ReadRow(q, row);
}

}  // namespace Processor::Stores
