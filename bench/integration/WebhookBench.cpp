// Webhook deliveries to a healthy local HTTPS receiver (tests/integration/webhook_receiver.py,
// answering 200 at once), through the durable queue and its worker thread.
//
// Reported, next to a bare baseline in the same run (the same signed POSTs to the same receiver,
// sent one after another with no queue and no database):
//   - burst: 1,000 events queued at once, deliveries per second until the last is delivered;
//   - paced: 1,000 events queued at about half the measured rate, the time from Enqueue to the
//     receiver reading the request (p50, p99);
//   - restart: 1,000 events queued, the dispatcher stopped after a third were delivered and a new
//     one started on the same database; every event must arrive, none twice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench/Smoke.h"
#include "foundation/Db.h"
#include "integration/IntegrationStore.h"
#include "integration/WebhookDelivery.h"
#include "integration/WebhookDispatcher.h"
#include "tests/integration/WebhookReceiver.h"

namespace {

using namespace std::chrono_literals;
using Integration::WebhookDispatcher;

const int kEvents = bench::Scaled(1000, 20);  // smoke mode: 20
constexpr std::int64_t kPartner = 7;
constexpr const char* kSecret = "bench-signing-secret-0001";

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::shared_ptr<spdlog::logger> Quiet()
{
    return std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
}

struct Run {
    zvtest::TempDir dir;
    std::string db = (dir / "integration.db").string();

    explicit Run(const std::string& url)
    {
        db::connection con(db::dbms::sqlite, db);
        Integration::EnsureSchema(con);
        Integration::WebhookStore(con).SaveSubscription(kPartner, {url, kSecret, R"(["recording.ready"])", true, 1},
                                                         1);
    }
    int Delivered()
    {
        db::connection con(db::dbms::sqlite, db);
        db::query q(con);
        q.prepare("select count(*) from webhook_deliveries where status = 'delivered'");
        q.step();
        return q.get_int32(0);
    }
    bool WaitDelivered(int n, std::chrono::seconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (Delivered() >= n)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

std::string Key(const std::string& phase, int i)
{
    return phase + "-" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    bool sound = true;  // every event delivered, none twice
    zvtest::TestPki pki;
    zvtest::ScopedEnv ca("SSL_CERT_FILE", pki.ca);
    zvtest::ScopedEnv allow("ZV_ALLOW_PRIVATE_TARGETS", "1");
    zvtest::WebhookReceiver receiver(pki);
    const std::string url = receiver.Url();

    // Baseline: the same POST, straight to the receiver.
    double baseline_rate = 0;
    {
        const std::string payload = R"({"created_at":"2026-01-02T03:04:05Z","data":{"k":"x"},"id":"wh_x","type":"recording.ready"})";
        const auto start = std::chrono::steady_clock::now();
        int ok = 0;
        std::vector<double> ms;
        for (int i = 0; i < kEvents; ++i) {
            Integration::Delivery d{"wh_" + std::to_string(i), kPartner, "recording.ready", payload, 1, url, kSecret};
            const auto t0 = std::chrono::steady_clock::now();
            ok += Integration::DeliverWebhook(d, 1767323045).status == 200;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        baseline_rate = kEvents / s;
        std::printf("baseline: %d POSTs in %.2f s, %.0f per second (%d answered 200), one POST p50 %.1f ms, p99 "
                    "%.1f ms\n",
                    kEvents, s, baseline_rate, ok, Percentile(ms, 0.50), Percentile(ms, 0.99));
    }

    // Burst.
    double queue_rate = 0;
    {
        Run run(url);
        WebhookDispatcher d(Quiet(), Quiet());
        d.Start(run.db);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i)
            d.Enqueue(kPartner, "recording.ready", Key("burst", i), R"({"k":1})");
        const bool all = run.WaitDelivered(kEvents, 300s);
        sound = sound && all;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        queue_rate = kEvents / s;
        std::printf("burst: %d events delivered in %.2f s, %.0f per second (%s), ratio to baseline %.2f\n", kEvents,
                    s, queue_rate, all ? "all" : "NOT ALL", queue_rate / baseline_rate);
    }

    // Paced: enqueue time against the receiver's arrival time.
    {
        Run run(url);
        WebhookDispatcher d(Quiet(), Quiet());
        d.Start(run.db);
        const auto gap = std::chrono::duration<double>(2.0 / queue_rate);
        std::map<std::string, double> enqueued;
        const std::size_t before = receiver.Requests().size();
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
            const std::string key = Key("paced", i);
            enqueued[WebhookDispatcher::DeliveryId(kPartner, "recording.ready", key)] = WallSeconds();
            d.Enqueue(kPartner, "recording.ready", key, R"({"k":1})");
        }
        run.WaitDelivered(kEvents, 300s);
        std::vector<double> ms;
        const auto requests = receiver.Requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto it = enqueued.find(zvtest::WebhookReceiver::Header(requests[i], "X-Zentrovia-Delivery"));
            if (it != enqueued.end())
                ms.push_back((requests[i]["t"].get<double>() - it->second) * 1000.0);
        }
        std::printf("paced: %zu events at one per %.1f ms, enqueue to receiver p50 %.1f ms, p99 %.1f ms\n", ms.size(),
                    gap.count() * 1000.0, Percentile(ms, 0.50), Percentile(ms, 0.99));
    }

    // Restart in the middle.
    {
        Run run(url);
        const std::size_t before = receiver.Requests().size();
        {
            WebhookDispatcher first(Quiet(), Quiet());
            first.Start(run.db);
            for (int i = 0; i < kEvents; ++i)
                first.Enqueue(kPartner, "recording.ready", Key("restart", i), R"({"k":1})");
            run.WaitDelivered(kEvents / 3, 300s);
        }  // stopped: an attempt in flight finishes and is stored
        const int at_stop = run.Delivered();
        WebhookDispatcher second(Quiet(), Quiet());
        second.Start(run.db);
        const bool all = run.WaitDelivered(kEvents, 300s);
        std::map<std::string, int> seen;
        const auto requests = receiver.Requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            ++seen[zvtest::WebhookReceiver::Header(requests[i], "X-Zentrovia-Delivery")];
        int twice = 0;
        for (const auto& [id, n] : seen)
            twice += n > 1;
        sound = sound && all && twice == 0;
        std::printf("restart: stopped after %d, then %s delivered; %zu distinct events at the receiver, %d more "
                    "than once\n",
                    at_stop, all ? "all" : "NOT ALL", seen.size(), twice);
    }
    return sound ? 0 : 1;
}
