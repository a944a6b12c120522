/*
 * Spreads devices over a row of translators and passes each request to the translators it
 * concerns. Init creates them; AddTranslation then ties a device to one of them in translations_,
 * and later device calls go through that entry, while calls that name just an SSRC go over the
 * whole row. One mutex guards the row, the map and the cursor; the port range is also kept in an
 * atomic. Hosts and callback are handed on only inside Init, so they have to be set first.
 */
#include "media/TranslatorPool.h"

#include "media/Translator.h"
#include "media/transport/Address.h"

namespace Processor {

TranslatorPool::TranslatorPool() = default;

TranslatorPool::~TranslatorPool()
{
    std::lock_guard lock(mutex_);
    // The map goes first because its entries share ownership: clearing translators_ then drops the
    // pool's last references.
    translations_.clear();
    translators_.clear();
}

void TranslatorPool::Init(uint16_t count, uint16_t start_port, bool ipv6)
{
    std::lock_guard lock(mutex_);
    // Zero makes IsTranslatorPort refuse every port until the new translators have all been
    // started.
    range_.store(0, std::memory_order_release);
    translations_.clear();
    translators_.clear();  // stops each translator: its port closes and its thread is joined
    translators_.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        auto translator = std::make_shared<Translator::Translator>();
        // Hosts and callback are set before Start, so that datagrams arriving at once already meet
        // them.
        translator->SetHosts(hosts_);
        translator->SetOnAuthorBound(on_author_bound_);
        translator->Start(static_cast<uint16_t>(start_port + i), ipv6);
        translators_.push_back(std::move(translator));
    }
    cursor_ = 0;
    // The port is read back from the translator because start_port may be 0. Port and count share
    // one word, so a reader cannot pair an old port with a new count: port 5000 and 4 translators
    // give 5000 << 16 | 4.
    if (count != 0)
        range_.store(uint32_t(translators_.front()->GetPort()) << 16 | count, std::memory_order_release);
}

void TranslatorPool::SetHosts(std::shared_ptr<const Transport::HostSessions> hosts)
{
    std::lock_guard lock(mutex_);
    hosts_ = std::move(hosts);
}

// Reaches only translators that a later Init creates. The callback must not call back into the
// pool: Init joins the old receive threads while holding mutex_, so a callback waiting for that
// lock would never let its thread end.
void TranslatorPool::SetOnAuthorBound(std::function<void(uint32_t author)> on_bound)
{
    std::lock_guard lock(mutex_);
    on_author_bound_ = std::move(on_bound);
}

uint16_t TranslatorPool::AddTranslation(uint32_t device, uint32_t author, const Transport::MediaSource& source)
{
    std::lock_guard lock(mutex_);
    if (translators_.empty())
        return 0;
    auto& next = translators_[cursor_];
    // With three translators the cursor runs 0, 1, 2, 0. The modulo cannot divide by zero, as an
    // empty pool has returned above.
    cursor_ = (cursor_ + 1) % translators_.size();
    auto [it, inserted] = translations_.try_emplace(device);
    if (inserted) {
        it->second.author = author;
        it->second.translator = next;
        next->AddTranslation(author, source);
    }
    return it->second.translator->GetPort();
}

void TranslatorPool::DeleteTranslation(uint32_t device)
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    if (it == translations_.end())
        return;
    // Copied because erase destroys the entry, and erased before the search so that the device
    // does not find itself. With devices 7 and 9 sharing author 100 on one translator, removing 7
    // finds 9 and stops; removing 9 then finds none and ends the translation.
    const Translation removed = it->second;
    translations_.erase(it);
    // Two devices announcing the same author SSRC on one translator share its translation: it
    // goes only with the last of them, so removing one device never ends another's relay.
    for (const auto& [other, translation] : translations_)
        if (translation.author == removed.author && translation.translator == removed.translator)
            return;
    removed.translator->DeleteTranslation(removed.author);
}

std::pair<uint16_t, uint32_t> TranslatorPool::AddReceiver(uint32_t device, uint32_t receiver,
                                                          const Transport::MediaSource& source)
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    if (it == translations_.end())
        return {0, 0};
    it->second.translator->AddReceiver(it->second.author, receiver, source);
    return {it->second.translator->GetPort(), it->second.author};
}

void TranslatorPool::DeleteReceiver(uint32_t device, uint32_t receiver)
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    if (it != translations_.end())
        it->second.translator->DeleteReceiver(it->second.author, receiver);
}

bool TranslatorPool::SetSource(uint32_t ssrc, const Transport::MediaSource& source)
{
    bool set = false;
    std::lock_guard lock(mutex_);
    // Each translator once: an author SSRC is registered where its device is, a receiver SSRC
    // wherever the device it serves is.
    for (const auto& translator : translators_)
        set |= translator->SetSource(ssrc, source);
    return set;
}

bool TranslatorPool::ReleaseSocket(uint32_t ssrc, const Transport::Address& socket)
{
    bool released = false;
    std::lock_guard lock(mutex_);
    // The |= calls ReleaseSocket on every translator even after one has matched; || would stop at
    // the first.
    for (const auto& translator : translators_)
        released |= translator->ReleaseSocket(ssrc, socket);
    return released;
}

bool TranslatorPool::Unbind(uint32_t ssrc)
{
    bool unbound = false;
    std::lock_guard lock(mutex_);
    for (const auto& translator : translators_)
        unbound |= translator->Unbind(ssrc);
    return unbound;
}

std::optional<Transport::MediaSource> TranslatorPool::SourceOf(uint32_t device, uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    if (it == translations_.end())
        return std::nullopt;
    return it->second.translator->SourceOf(ssrc);
}

bool TranslatorPool::IsRegistered(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    for (const auto& translator : translators_)
        if (translator->IsRegistered(ssrc))
            return true;
    return false;
}

uint32_t TranslatorPool::AuthorOf(uint32_t device) const
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    return it == translations_.end() ? 0 : it->second.author;
}

bool TranslatorPool::IsAuthor(uint32_t device, uint32_t author) const
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    // An unknown device gives false even for author 0, the value AuthorOf returns for it.
    return it != translations_.end() && it->second.author == author;
}

bool TranslatorPool::IsBound(uint32_t device) const
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(device);
    return it != translations_.end() && it->second.translator->IsBound(it->second.author);
}

uint16_t TranslatorPool::GetCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<uint16_t>(translators_.size());
}

uint16_t TranslatorPool::GetStartPort() const
{
    std::lock_guard lock(mutex_);
    return translators_.empty() ? 0 : translators_.front()->GetPort();
}

bool TranslatorPool::IsTranslatorPort(uint16_t port) const noexcept
{
    // One load, so both halves come from the same Init. With 5000 and 4 stored, 5000 to 5003 pass
    // and 5004 fails. The sum is made in 32 bits, so a range near 65535 does not wrap.
    const uint32_t range = range_.load(std::memory_order_acquire);
    const uint32_t first = range >> 16;
    const uint32_t count = range & 0xFFFF;
    return first != 0 && port >= first && uint32_t(port) < first + count;
}

size_t TranslatorPool::RelayTargets(uint16_t port, const uint8_t* data, size_t size, uint16_t relay_port,
                                    uint32_t* out, size_t capacity) const
{
    // The copied pointer keeps the translator alive once the lock is dropped, so a concurrent Init
    // cannot destroy it during TargetsAt, and other pool calls need not wait for that lookup.
    std::shared_ptr<Translator::Translator> translator;
    {
        std::lock_guard lock(mutex_);
        for (const auto& t : translators_)
            if (t->GetPort() == port) {
                translator = t;
                break;
            }
    }
    if (!translator)
        return 0;
    return translator->TargetsAt(data, size, Transport::Address::Parse("127.0.0.1", relay_port), out, capacity);
}

TranslatorPool::StatsSnapshot TranslatorPool::GetStatsSnapshot() const
{
    std::lock_guard lock(mutex_);
    StatsSnapshot total;
    for (const auto& translator : translators_) {
        const auto stats = translator->GetStatsSnapshot();
        total.translations += stats.translations;
        total.receivers += stats.receivers;
        total.packets_in += stats.packets_in;
        total.bytes_in += stats.bytes_in;
        total.packets_out += stats.packets_out;
        total.bytes_out += stats.bytes_out;
    }
    return total;
}

}  // namespace Processor
