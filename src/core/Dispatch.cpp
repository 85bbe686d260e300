/*
 * Turns each text a connection reads into a call of the handler registered for its Subsystem and
 * RequestName, and makes sure each such request gets at most one answer. OnText parses the text
 * and refuses anything that is not a request it can serve. For a request it builds an Exchange,
 * links it into the in-flight list and returns a HandlerWork for the pool. The work hands the
 * handler an Answer that owns the Exchange. Deliver marks the Exchange answered, takes it off the
 * list, sends the text and ends the request on the connection, while FailInFlight walks the list
 * at stop.
 */
#include "Dispatch.h"

#include <exception>
#include <vector>

#include <zarl/core/MakeResponse.h>
#include <zarl/util/Exception.h>
#include <zarl/util/LoggerMgr.h>

#include "StartTag.h"

namespace zarl::core::detail {

namespace {

using util::LoggerMgr;

std::string_view RootName(MessageKind kind) {
    switch (kind) {
        case MessageKind::kRequest:
            return "ZARLRequest";
        case MessageKind::kResponse:
            return "ZARLResponse";
        case MessageKind::kNotification:
            // kNotification, and any value outside the enumerators, reaches the return below, so
            // every path returns a name.
            break;
    }
    return "ZARLNotification";
}

// `text` with every byte that no XML text can carry (the control bytes other than tab,
// line feed and carriage return) as '?', so that a handler's exception message can
// always go into a failed response.
std::string Carriable(std::string text) {
    for (char& c : text) {
        // The cast keeps bytes from 0x80 up (such as UTF-8 sequences) from reading as negative and
        // being replaced; for example a tab stays, while byte 0x01 becomes '?'.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            c = '?';
        }
    }
    return text;
}

// Runs the handler of one request on a pool thread.
class HandlerWork : public Work {
  public:
    HandlerWork(std::shared_ptr<Exchange> exchange, const RequestServer::Handler& handler)
        : exchange(std::move(exchange)), handler(handler) {}

    void Run() noexcept override {
        Dispatch& dispatch = *exchange->dispatch;
        std::string failure;
        try {
            // The work drops its own reference once the Answer owns the Exchange, so the
            // Exchange's lifetime follows the Answer alone; dispatch was bound above because
            // exchange is null after this.
            Answer answer = Exchange::MakeAnswer(exchange);
            exchange.reset();
            try {
                handler(answer);
                return;
            } catch (const util::Exception& e) {
                failure = e.what();
                ZARL_LOG(LoggerMgr::kError, "RequestServer %s: a handler threw: %s",
                         dispatch.path.c_str(), e.Report().c_str());
            } catch (const std::exception& e) {
                failure = e.what();
                ZARL_LOG(LoggerMgr::kError, "RequestServer %s: a handler threw: %s",
                         dispatch.path.c_str(), failure.c_str());
            } catch (...) {
                failure = "unknown exception";
                ZARL_LOG(LoggerMgr::kError, "RequestServer %s: a handler threw: %s",
                         dispatch.path.c_str(), failure.c_str());
            }
            ++dispatch.counters.handlerFailures;
            // A handler that answered before throwing keeps its answer; only a still pending
            // Answer gets the failed response carrying the exception's text.
            if (answer.IsPending()) {
                answer.Fail("the handler failed: " + Carriable(failure));
            }
        } catch (...) {
            // Building or sending the failed response failed (no memory): the Answer's
            // destructor has sent what it could. Nothing may leave a pool thread.
        }
    }

    // Runs instead of Run when the work is discarded: the handler never runs and the request gets
    // a failed response at once.
    void Cancel() noexcept override {
        ++exchange->dispatch->counters.failedAtStop;
        exchange->DeliverFailure("the server is stopping");
    }

  private:
    std::shared_ptr<Exchange> exchange;
    const RequestServer::Handler& handler;
};

}  // namespace

// --- Exchange -----------------------------------------------------------------------

Exchange::Exchange(std::shared_ptr<Dispatch> dispatch, ConnectionPtr connection, Message request)
    : dispatch(std::move(dispatch)),
      connection(std::move(connection)),
      request(std::move(request)) {}

// Unregister does nothing when Deliver already unlinked the Exchange; with no answer ever
// delivered, EndRequest still balances the BeginRequest made in OnText.
Exchange::~Exchange() {
    dispatch->Unregister(*this);
    if (!answered.load()) {
        connection->EndRequest();
    }
}

bool Exchange::Deliver(std::string_view text) {
    // exchange(true) lets exactly one caller win, even across threads; any later Deliver only
    // counts a drop.
    if (answered.exchange(true)) {
        ++dispatch->counters.dropped;
        return false;
    }
    dispatch->Unregister(*this);
    connection->Send(text);
    connection->EndRequest();
    return true;
}

bool Exchange::DeliverFailure(const std::string& reason) {
    // A cheap early out: Deliver repeats the check atomically, so two racing callers still produce
    // one answer.
    if (answered.load()) {
        return false;
    }
    std::string text;
    try {
        text = MakeFailedResponse(request, Carriable(reason)).str();
    } catch (const util::Exception&) {
        // When the reason makes MakeFailedResponse throw, a fixed reason is sent instead, so the
        // request is still answered.
        text = MakeFailedResponse(request, "the reason cannot be written in XML").str();
    }
    return Deliver(text);
}

// --- Dispatch -----------------------------------------------------------------------

Dispatch::Dispatch(std::string path, std::size_t maxRequestSize)
    : path(std::move(path)), maxRequestSize(maxRequestSize) {}

void Dispatch::Add(const std::string& subsystem, const std::string& requestName, Handler handler) {
    if (!handler) {
        throw util::Exception("RequestServer::Handle: the handler for " + subsystem + " " +
                              requestName + " is empty");
    }
    if (!handlers[subsystem].emplace(requestName, std::move(handler)).second) {
        throw util::Exception("RequestServer::Handle: Subsystem \"" + subsystem +
                              "\" RequestName \"" + requestName + "\" has a handler already");
    }
}

void Dispatch::AddOthers(Handler handler) {
    if (!handler) {
        throw util::Exception("RequestServer::HandleOthers: the handler is empty");
    }
    if (others) {
        throw util::Exception("RequestServer::HandleOthers: there is a handler already");
    }
    others = std::move(handler);
}

std::unique_ptr<Work> Dispatch::OnText(const ConnectionPtr& connection, std::string_view text) {
    std::optional<Message> parsed;
    try {
        parsed.emplace(ParseMessage(text));
    } catch (const util::Exception& e) {
        Refuse(connection, text, e.what(), nullptr);
        return nullptr;
    } catch (const std::bad_alloc&) {
        connection->Close("no memory to parse its request");
        return nullptr;
    }
    if (parsed->GetKind() != MessageKind::kRequest) {
        Refuse(connection, text,
               "a " + std::string(RootName(parsed->GetKind())) + " is not a request", &*parsed);
        return nullptr;
    }
    // Falls back to the HandleOthers handler; that stays empty unless AddOthers ran, which leads
    // to the unknown case below.
    const Handler* handler = &others;
    const auto subsystem = handlers.find(parsed->Get("Subsystem"));
    if (subsystem != handlers.end()) {
        const auto pair = subsystem->second.find(parsed->Get("RequestName"));
        if (pair != subsystem->second.end()) {
            handler = &pair->second;
        }
    }
    if (!*handler) {
        ++counters.unknown;
        const std::string reason = "no handler for Subsystem \"" + parsed->Get("Subsystem") +
                                   "\" RequestName \"" + parsed->Get("RequestName") + "\"";
        ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: %s", path.c_str(), reason.c_str());
        // An unknown request is answered right here, with no Exchange and no BeginRequest, so no
        // work is returned.
        connection->Send(MakeFailedResponse(*parsed, reason).str());
        return nullptr;
    }
    ++counters.requests;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), connection, std::move(*parsed));
    Register(*exchange);
    // Linked and begun before the work exists, so FailInFlight and the connection account for the
    // request even when the work is cancelled rather than run.
    connection->BeginRequest();
    return std::make_unique<HandlerWork>(std::move(exchange), *handler);
}

void Dispatch::OnOversized(const ConnectionPtr& connection, std::string_view head) {
    Refuse(connection, head,
           "the request exceeds the limit of " + std::to_string(maxRequestSize) + " bytes",
           nullptr);
}

void Dispatch::Refuse(const ConnectionPtr& connection, std::string_view text,
                      const std::string& why, const Message* parsed) {
    ++counters.malformed;
    std::optional<Message> head;
    // Without a parsed message only the start tag is read; an unreadable tag leaves parsed null
    // and leads straight to closing.
    if (parsed == nullptr) {
        head = ReadStartTag(text);
        parsed = head ? &*head : nullptr;
    }
    if (parsed != nullptr) {
        try {
            connection->Send(MakeFailedResponse(*parsed, Carriable(why)).str());
            ZARL_LOG(LoggerMgr::kWarning, "RequestServer %s: refused a text: %s", path.c_str(),
                     why.c_str());
            return;
        } catch (const util::Exception&) {
            // It lacks an attribute of a request: nothing to answer to.
        }
    }
    connection->CloseAfterAnswers("its text cannot be answered: " + why);
}

void Dispatch::Register(Exchange& exchange) {
    const std::lock_guard<std::mutex> lock(inFlightMutex);
    exchange.next = first;
    if (first != nullptr) {
        first->previous = &exchange;
    }
    first = &exchange;
}

void Dispatch::Unregister(Exchange& exchange) noexcept {
    const std::lock_guard<std::mutex> lock(inFlightMutex);
    // An unlinked Exchange has previous null and is not first, so a second Unregister, from the
    // destructor after Deliver, returns here.
    if (exchange.previous == nullptr && first != &exchange) {
        return;  // not in the list (any more)
    }
    (exchange.previous != nullptr ? exchange.previous->next : first) = exchange.next;
    if (exchange.next != nullptr) {
        exchange.next->previous = exchange.previous;
    }
    exchange.previous = exchange.next = nullptr;
}

void Dispatch::FailInFlight() {
    std::vector<std::shared_ptr<Exchange>> pending;
    {
        const std::lock_guard<std::mutex> lock(inFlightMutex);
        for (Exchange* e = first; e != nullptr; e = e->next) {
            // lock() fails for an Exchange whose last owner is gone and whose destructor waits on
            // this mutex in Unregister; skipping it leaves that destructor to end the request.
            if (std::shared_ptr<Exchange> alive = e->weak_from_this().lock()) {
                pending.push_back(std::move(alive));
            }
        }
    }
    // Delivered after the lock is released, because Deliver calls Unregister, which takes
    // inFlightMutex again; the collected shared_ptrs keep each Exchange alive meanwhile.
    for (const std::shared_ptr<Exchange>& exchange : pending) {
        // Only requests this call answered are counted; one whose handler answered in between
        // returns false.
        if (exchange->DeliverFailure("the server stopped before the request was answered")) {
            ++counters.failedAtStop;
        }
    }
}

}  // namespace zarl::core::detail
