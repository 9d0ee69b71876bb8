// event_hub.cpp - stream events to the pages.
#include "tools/serve/event_hub.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "dsmcc/dsmcc.h"

namespace dsmcc_tool {
namespace serve {

namespace {

// What a page that reads nothing may have waiting; past it, the oldest
// messages go.
constexpr size_t kMaxQueuedBytes = 1u << 20;
// Subscriptions one page may hold; past them a listener gets its "error".
constexpr size_t kMaxSubscriptionsPerClient = 256;

}  // namespace

void EventClient::push(std::string message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queuedBytes_ += message.size();
        queue_.push_back(std::move(message));
        while (queuedBytes_ > kMaxQueuedBytes && queue_.size() > 1) {
            queuedBytes_ -= queue_.front().size();
            queue_.pop_front();
        }
    }
    signal_.raise();
}

std::string EventClient::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& m : queue_) out += m;
    queue_.clear();
    queuedBytes_ = 0;
    return out;
}

std::shared_ptr<EventClient> EventHub::connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto client = std::make_shared<EventClient>(nextClient_++);
    clients_[client->id()] = client;
    client->push("retry: 2000\nevent: hello\ndata: {\"client\":" + std::to_string(client->id()) +
                 "}\n\n");
    return client;
}

void EventHub::disconnect(uint64_t clientId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.erase(clientId);
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();)
            it = it->second.clientId == clientId ? subscriptions_.erase(it) : std::next(it);
    }
    // Not under the hub's mutex: the library's event sink never waits for
    // it, but keeping the two apart costs nothing.
    dsmcc_stream_event_unsubscribe_all(videoIdOf(clientId));
}

uintptr_t EventHub::add(uint64_t clientId, uint64_t listener, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clients_.count(clientId)) return 0;
    size_t held = 0;
    for (const auto& s : subscriptions_) held += s.second.clientId == clientId;
    if (held >= kMaxSubscriptionsPerClient) return 0;
    const uintptr_t value = nextSubscription_++;
    subscriptions_[value] = Subscription{clientId, listener, name};
    return value;
}

bool EventHub::remove(uint64_t clientId, uint64_t listener) {
    std::vector<std::pair<uintptr_t, std::string>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            if (it->second.clientId == clientId && it->second.listener == listener) {
                ended.emplace_back(it->first, it->second.name);
                it = subscriptions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& e : ended)
        dsmcc_stream_event_unsubscribe(e.second.c_str(), reinterpret_cast<void*>(e.first));
    return !ended.empty();
}

void EventHub::fail(uint64_t clientId, uint64_t listener, const std::string& name) {
    remove(clientId, listener);
    post(clientId, listener, name, "", "", "error");
}

void EventHub::onEvent(const dsmcc_host::Event& event) {
    if (event.type != DSMCC_EVENT_STREAM_EVENT) return;
    Subscription s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = subscriptions_.find(reinterpret_cast<uintptr_t>(event.listener));
        // An event of a subscription already ended (its own "error" among
        // them) has no page to go to.
        if (it == subscriptions_.end()) return;
        s = it->second;
        if (event.status != "trigger") subscriptions_.erase(it);
    }
    post(s.clientId, s.listener, event.name, event.data, event.text, event.status);
}

void EventHub::post(uint64_t clientId, uint64_t listener, const std::string& name,
                    const std::string& data, const std::string& text, const std::string& status) {
    std::shared_ptr<EventClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = clients_.find(clientId);
        if (it != clients_.end()) client = it->second.lock();
    }
    if (!client) return;
    nlohmann::json j;
    j["listener"] = listener;
    j["name"] = name;
    j["data"] = data;
    j["text"] = text;
    j["status"] = status;
    // The text is the event's private data up to its first zero byte: any
    // bytes, shown as UTF-8 where they are, U+FFFD where not.
    client->push("data: " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 "\n\n");
}

size_t EventHub::clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

size_t EventHub::subscriptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_.size();
}

}  // namespace serve
}  // namespace dsmcc_tool
