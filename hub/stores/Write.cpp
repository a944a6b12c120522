#include "hub/stores/Write.h"

#include "foundation/Db.h"

namespace Processor::Stores {

namespace {

bool Run(db::connection& con, std::string_view sql)
{
    db::query q(con);
    if (q.prepare(sql) != db::result::ok)
        return false;
    q.step();
    return q.last_result() == db::result::done;
}

}  // namespace

bool Bind(db::query& q, std::initializer_list<Value> values)
{
    std::size_t index = 0;
    for (const auto& v : values) {
        int rc = db::result::ok;
        if (const auto* n = std::get_if<long long>(&v))
            rc = q.set(index, *n);
        else if (const auto* s = std::get_if<std::string_view>(&v))
            rc = q.set(index, *s);
        else
            rc = q.set_null(index);
        if (rc != db::result::ok)
            return false;
        ++index;
    }
    return true;
}

Write::Write(db::connection& con) : con_(con)
{
    begun_ = con_.is_ok() && Run(con_, "BEGIN IMMEDIATE;");
    if (!begun_)
        Fail("begin");
}

Write::~Write()
{
    if (begun_ && !committed_)
        Run(con_, "ROLLBACK;");
}

bool Write::Fail(std::string_view step)
{
    if (ok()) {
        failed_step_ = std::string(step);
        const char* message = con_.get_error_message();
        error_ = message ? message : "";
    }
    return false;
}

bool Write::Step(std::string_view step, std::string_view sql, std::initializer_list<Value> values)
{
    if (!ok())
        return false;
    db::query q(con_);
    if (q.prepare(sql) != db::result::ok || !Bind(q, values))
        return Fail(step);
    q.step();
    if (q.last_result() != db::result::done)
        return Fail(step);
    return true;
}

bool Write::Insert(std::string_view step, std::string_view sql, std::initializer_list<Value> values,
                   std::int64_t& id)
{
    if (!Step(step, sql, values))
        return false;
    db::query q(con_);
    if (q.prepare("select last_insert_rowid()") != db::result::ok || !q.step() || q.get_int64(0) <= 0)
        return Fail(step);
    id = last_id_ = q.get_int64(0);
    return true;
}

bool Write::Commit()
{
    if (!ok())
        return false;
    committed_ = Run(con_, "COMMIT;");
    return committed_ || Fail("commit");
}

bool Write::Commit(WriteError& error)
{
    if (Commit())
        return true;
    error = failure();
    return false;
}

}  // namespace Processor::Stores
