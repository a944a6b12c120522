/*
 * Runs single statements to their end and groups several into one SQLite write transaction that
 * takes effect only through a successful Commit.
 */
#include "hub/DbWrite.h"

#include "foundation/Db.h"

namespace Processor {

bool ExecStatement(db::connection& con, std::string_view sql)
{
    db::query q(con);
    return q.prepare(sql) == db::result::ok && StepDone(q);
}

bool StepDone(db::query& q)
{
    q.step();
    return q.last_result() == db::result::done;
}

WriteTransaction::WriteTransaction(db::connection& con) : con_(con), begun_(ExecStatement(con_, "BEGIN IMMEDIATE;"))
{
}

WriteTransaction::~WriteTransaction()
{
    // A failed COMMIT leaves committed_ false, so the rollback covers that case too.
    if (begun_ && !committed_)
        ExecStatement(con_, "ROLLBACK;");
}

bool WriteTransaction::Commit()
{
    committed_ = begun_ && ExecStatement(con_, "COMMIT;");
    return committed_;
}

}  // namespace Processor
