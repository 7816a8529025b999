// SRV lookups: the query on the resolver queue, its answers decoded into records, their RFC 2782
// order, and one report to the delegate.
#include "push/Utilities/XMPPSRVResolver.h"

#include "foundation/Lumberjack/DDLog.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dnssd/CaresLibrary.h"
#include "platform/dnssd/DNSServiceQuery.h"
#include "platform/foundation/Assert.h"
#include "push/Utilities/QueueHops.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

using platform::PlatformError;
using namespace platform::dnssd;

namespace {

// The DNS record type for SRV and the Internet class, both passed to the query that startNow
// starts.
constexpr std::uint16_t kTypeSRV = 33;
constexpr std::uint16_t kClassIN = 1;

// Gives the source file's name without directory or extension, e.g. "XMPPSRVResolver", which
// prefixes the warnings logged here.
QString thisFile()
{
    return QFileInfo(QStringLiteral(__FILE__)).completeBaseName();
}

} // namespace

// ---- XMPPSRVRecord ----

XMPPSRVRecord::XMPPSRVRecord(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, QString target)
    : m_priority(priority), m_weight(weight), m_port(port), m_target(std::move(target))
{
}

XMPPSRVRecord XMPPSRVRecord::recordWithPriority(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                                const QString &target)
{
    return XMPPSRVRecord(priority, weight, port, target);
}

// A three-way comparison on priority alone. Weight plays no part, so the stable sort in
// sortResults keeps records of equal priority in the order they arrived.
int XMPPSRVRecord::compareByPriority(const XMPPSRVRecord &other) const
{
    return m_priority < other.m_priority ? -1 : (m_priority > other.m_priority ? 1 : 0);
}

// Debug text for the record. The object's address is printed in hex so that copies can be told
// apart.
QString XMPPSRVRecord::description() const
{
    return QStringLiteral("<XMPPSRVRecord:0x%1 target(%2) port(%3) priority(%4) weight(%5)>")
        .arg(quintptr(this), 0, 16)
        .arg(m_target)
        .arg(m_port)
        .arg(m_priority)
        .arg(m_weight);
}

// ---- The delegate's defaults ----

XMPPSRVResolverDelegate::~XMPPSRVResolverDelegate() = default;

// The default when the delegate does not override it: the resolved records are dropped and only a
// warning is logged.
void XMPPSRVResolverDelegate::srvResolverDidResolveRecords(XMPPSRVResolver *, const std::vector<XMPPSRVRecord> &)
{
    DDLogWarn(QStringLiteral("%1: delegate doesn't implement %2").arg(thisFile(), QStringLiteral("srvResolver:didResolveRecords:")));
}

// Like the success default, the error is not acted on and is only logged.
void XMPPSRVResolverDelegate::srvResolverDidNotResolveDueToError(XMPPSRVResolver *, const PlatformError &)
{
    DDLogWarn(QStringLiteral("%1: delegate doesn't implement %2")
                  .arg(thisFile(), QStringLiteral("srvResolver:didNotResolveDueToError:")));
}

// ---- XMPPSRVResolver ----

std::shared_ptr<XMPPSRVResolver> XMPPSRVResolver::initWithdDelegate(XMPPSRVResolverDelegate *aDelegate,
                                                                    std::shared_ptr<platform::DispatchQueue> dq,
                                                                    std::shared_ptr<platform::DispatchQueue> rq)
{
    // Builds the resolver through make_shared so that shared_from_this and weak_from_this work in
    // the later calls.
    return std::make_shared<XMPPSRVResolver>(PrivateTag(), aDelegate, std::move(dq), std::move(rq));
}

XMPPSRVResolver::XMPPSRVResolver(PrivateTag, XMPPSRVResolverDelegate *aDelegate,
                                 std::shared_ptr<platform::DispatchQueue> dq,
                                 std::shared_ptr<platform::DispatchQueue> rq)
    : m_delegate(aDelegate), m_delegateQueue(std::move(dq)), m_resolverQueue(std::move(rq)),
      m_random([] { return QRandomGenerator::system()->generate(); })
{
    HM_ASSERT(aDelegate != nullptr, QStringLiteral("Invalid parameter not satisfying: aDelegate != nil"));
    HM_ASSERT(m_delegateQueue != nullptr, QStringLiteral("Invalid parameter not satisfying: dq != NULL"));
    // Without a given queue the resolver makes its own serial queue. Every later read and write of
    // the lookup state goes through that queue.
    if (!m_resolverQueue)
        m_resolverQueue = platform::DispatchQueue::createSerial(QStringLiteral("XMPPSRVResolver"));
    m_results.reserve(2);
}

XMPPSRVResolver::~XMPPSRVResolver()
{
    // Nothing else holds the timer now; the query cancels its sources as it goes.
    m_query.reset();
    // The timer's handler holds only a weak reference, so cancelling it here just stops a firing
    // that is still pending.
    if (m_timer)
        m_timer->cancel();
}

QString XMPPSRVResolver::srvNameFromXMPPDomain(const QString &xmppDomain)
{
    // A null domain gives a null name. Otherwise a domain such as "example.com" becomes
    // "_xmpp-client._tcp.example.com".
    if (xmppDomain.isNull())
        return QString();
    return QStringLiteral("_xmpp-client._tcp.%1").arg(xmppDomain);
}

void XMPPSRVResolver::runSync(const std::function<void()> &block) const
{
    // Runs the block on the resolver queue and waits for it. The setters rely on this wait,
    // because their captured references must stay valid until the write is done.
    queuehops::runSync(*m_resolverQueue, block);
}

void XMPPSRVResolver::setDNSServers(const QString &servers)
{
    runSync([&] { m_dnsServers = servers; });
}

void XMPPSRVResolver::setRandomSource(std::function<std::uint32_t()> random)
{
    runSync([&] { m_random = std::move(random); });
}

QString XMPPSRVResolver::srvName() const
{
    // Reads are also answered on the resolver queue, so they never race with startNow writing the
    // same fields.
    return queuehops::resultOn(*m_resolverQueue, [this] { return m_srvName; });
}

double XMPPSRVResolver::timeout() const
{
    return queuehops::resultOn(*m_resolverQueue, [this] { return m_timeout; });
}

void XMPPSRVResolver::startWithSRVName(const QString &aSRVName, double aTimeout)
{
    // On the resolver queue the lookup starts at once. From any other thread it is queued, and the
    // caller returns before it starts.
    if (m_resolverQueue->isCurrent()) {
        startNow(aSRVName, aTimeout);
        return;
    }
    // The captured shared pointer keeps the resolver alive until the queued start runs.
    m_resolverQueue->async([self = shared_from_this(), aSRVName, aTimeout] { self->startNow(aSRVName, aTimeout); });
}

void XMPPSRVResolver::startNow(const QString &aSRVName, double aTimeout)
{
    // A second start while a lookup is running is ignored, and the running lookup keeps its name,
    // timeout and results.
    if (m_resolveInProgress)
        return;
    m_srvName = aSRVName;
    m_timeout = aTimeout;
    // The name must be plain ASCII because it is handed to the query as Latin-1. Any character at
    // or above 0x80 ends the lookup with a bad-parameter error.
    bool isAscii = true;
    for (const QChar c : aSRVName)
        isAscii = isAscii && c.unicode() < 0x80;
    if (!isAscii) {
        failWithDNSError(kDNSServiceErr_BadParam);
        return;
    }
    // The answer callback holds only a weak reference, so answers that arrive after the resolver
    // is gone are dropped.
    const std::weak_ptr<XMPPSRVResolver> weak = weak_from_this();
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    m_query = DNSServiceQuery::start(
        aSRVName.toLatin1(), kTypeSRV, kClassIN, m_dnsServers, m_resolverQueue,
        [weak](DNSServiceFlags flags, DNSServiceErrorType code, std::uint16_t rrtype, std::uint16_t,
               const QByteArray &rdata) {
            if (const auto self = weak.lock())
                self->onAnswer(flags, code, rrtype, rdata);
        },
        &error);
    // A query that could not start reports, through the same failure path, the error code it wrote
    // back into error.
    if (!m_query) {
        failWithDNSError(error);
        return;
    }
    // A timeout of zero or less means the lookup waits without a limit.
    if (m_timeout > 0.0)
        startTimeoutTimer();
    // The flag is set only once the query is running. The early failures above leave it false, so
    // a later start is accepted.
    m_resolveInProgress = true;
}

// A one-shot timer on the resolver queue that ends the lookup with code 0 when it fires.
void XMPPSRVResolver::startTimeoutTimer()
{
    m_timer = platform::DispatchTimer::create(m_resolverQueue);
    // The handler holds a weak reference so that a pending timer does not keep the resolver alive.
    // The failure it reports also stops the query.
    m_timer->setEventHandler([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->failWithError(PlatformError::withDescription(QString::fromLatin1(XMPPSRVResolverErrorDomain), 0,
                                                               QStringLiteral("Operation timed out")));
    });
    m_timer->schedule(platform::durationFromSeconds(m_timeout), platform::DispatchDuration::zero());
    m_timer->resume();
}

void XMPPSRVResolver::onAnswer(std::uint32_t flags, std::int32_t errorCode, std::uint16_t rrtype,
                               const QByteArray &rdata)
{
    // Answers must arrive on the resolver queue, since the query was started with that queue and
    // the state here has no lock.
    HM_ASSERT(m_resolverQueue->isCurrent(), QStringLiteral("Invoked on incorrect queue"));
    // An answer without the Add flag withdraws an earlier record, so it is ignored.
    if ((flags & kDNSServiceFlagsAdd) == 0)
        return;
    // Any error code, or an answer of another type, ends the whole lookup. Records gathered so far
    // are cleared by stopNow and never reported.
    if (errorCode != kDNSServiceErr_NoError || rrtype != kTypeSRV) {
        failWithDNSError(errorCode);
        return;
    }
    processRecord(rdata);
    // The last answer of a batch, with MoreComing clear, ends the lookup with every record
    // gathered so far.
    if ((flags & kDNSServiceFlagsMoreComing) == 0)
        succeed();
}

void XMPPSRVResolver::processRecord(const QByteArray &rdata)
{
    // Null data is logged and skipped. Data that fails to decode is skipped silently. In both
    // cases the lookup carries on.
    if (rdata.isNull()) {
        DDLogWarn(QStringLiteral("%1: %2 - rdata == NULL").arg(thisFile(), QString::fromLatin1(__func__)));
        return;
    }
    XMPPSRVRecord record(0, 0, 0, QString());
    if (decodeRecordData(rdata, &record))
        m_results.push_back(std::move(record));
}

bool XMPPSRVResolver::decodeRecordData(const QByteArray &rdata, XMPPSRVRecord *record)
{
    // The length is framed in two bytes below, so data longer than 65535 bytes cannot be framed
    // and is rejected.
    if (rdata.size() > 0xFFFF)
        return false;
    // A reply of one question and one answer around the data: empty names, type 33, class 1, TTL 666.
    QByteArray message("\x00\x00\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12);
    message.append("\x00\x00\x21\x00\x01", 5);
    message.append("\x00\x00\x21\x00\x01\x00\x00\x02\x9a", 9);
    // The data length is written high byte first, so 300 bytes gives 0x01 then 0x2C. The data
    // itself follows.
    message.append(char(rdata.size() >> 8)).append(char(rdata.size() & 0xFF)).append(rdata);
    const platform::dnssd::CaresLibrary *const cares = platform::dnssd::caresLibrary();
    // Without the c-ares library no record can be decoded.
    if (cares == nullptr)
        return false;
    ares_srv_reply *reply = nullptr;
    const int status = cares->parseSrvReply(reinterpret_cast<const unsigned char *>(message.constData()),
                                            int(message.size()), &reply);
    // A failed parse may still have allocated a reply, which is freed before answering false.
    if (status != ARES_SUCCESS || reply == nullptr) {
        if (reply != nullptr)
            cares->freeData(reply);
        return false;
    }
    const QByteArray host(reply->host);
    // A target containing any byte at or above 0x80 rejects the record. Otherwise the host is read
    // as Latin-1, which for these bytes is the same as ASCII.
    const bool isText = std::all_of(host.begin(), host.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (isText)
        *record = XMPPSRVRecord(reply->priority, reply->weight, reply->port, QString::fromLatin1(host));
    // The reply was allocated by c-ares and is freed through it on both outcomes past this point.
    cares->freeData(reply);
    return isText;
}

void XMPPSRVResolver::sortResults(std::vector<XMPPSRVRecord> &results, const std::function<std::uint32_t()> &random)
{
    // Lowest priority comes first, so each pass of the loop below draws only from the front run of
    // records.
    std::stable_sort(results.begin(), results.end(),
                     [](const XMPPSRVRecord &a, const XMPPSRVRecord &b) { return a.compareByPriority(b) < 0; });
    std::vector<XMPPSRVRecord> ordered;
    ordered.reserve(results.size());
    while (!results.empty()) {
        // A single record left needs no draw.
        if (results.size() == 1) {
            ordered.push_back(results.front());
            results.clear();
            break;
        }
        // The run of the first priority: weight-0 records in front (sum 0), the others with running sums.
        std::vector<XMPPSRVRecord *> group;
        std::uint64_t total = 0;
        // The loop stops at the first record of a higher priority. Each member records its index
        // in results so the chosen one can be erased.
        for (std::size_t i = 0; i < results.size() && results[i].priority() == results.front().priority(); ++i) {
            XMPPSRVRecord &record = results[i];
            record.setSrvResultsIndex(i);
            if (record.weight() == 0) {
                record.setSum(0);
                group.insert(group.begin(), &record);
            } else {
                total += record.weight();
                record.setSum(total);
                group.push_back(&record);
            }
        }
        // Draws r in the range 0..total. Example: weights 0, 20 and 30 give sums 0, 20 and 50,
        // with total 50. Then r = 0 picks the weight-0 record, 1..20 picks the weight-20 record,
        // and 21..50 picks the weight-30 record.
        const std::uint64_t r = std::uint64_t(random()) % (total + 1);
        // A match always exists. The last record in the group has a sum equal to total, and if
        // every weight is 0 then all sums and r are 0.
        const auto chosen = std::find_if(group.begin(), group.end(), [r](const XMPPSRVRecord *x) { return x->sum() >= r; });
        const std::size_t index = std::size_t((*chosen)->srvResultsIndex());
        ordered.push_back(results[index]);
        // Erasing moves the records, leaving the group's pointers stale. This is why the group is
        // rebuilt on every pass.
        results.erase(results.begin() + std::ptrdiff_t(index));
    }
    results = std::move(ordered);
}

void XMPPSRVResolver::succeed()
{
    // The records are put in order before the report takes its copy of them.
    sortResults(m_results, m_random);
    // The report carries its own copy, because stopNow clears m_results before the delegate queue
    // runs the report.
    stopAndReport([records = m_results](XMPPSRVResolverDelegate &delegate, XMPPSRVResolver *sender) {
        delegate.srvResolverDidResolveRecords(sender, records);
    });
}

void XMPPSRVResolver::failWithError(const PlatformError &error)
{
    stopAndReport([error](XMPPSRVResolverDelegate &delegate, XMPPSRVResolver *sender) {
        delegate.srvResolverDidNotResolveDueToError(sender, error);
    });
}

// The query is stopped before the delegate hears of its end: the report then reaches the delegate
// queue as this block's last step, so that a thread taking over from this one is not held up by the
// clean-up.
void XMPPSRVResolver::stopAndReport(std::function<void(XMPPSRVResolverDelegate &, XMPPSRVResolver *)> report)
{
    // The delegate and its queue are copied first, because stopNow clears both.
    XMPPSRVResolverDelegate *const delegate = m_delegate;
    const std::shared_ptr<platform::DispatchQueue> delegateQueue = m_delegateQueue;
    stopNow();
    // A null queue means the lookup was already stopped, so each start yields at most one report.
    if (delegateQueue)
        delegateQueue->async(
            [self = shared_from_this(), delegate, report = std::move(report)] { report(*delegate, self.get()); });
}

void XMPPSRVResolver::failWithDNSError(std::int32_t dnsError)
{
    // The DNS-SD error code becomes the error's code in the resolver's error domain.
    failWithError(PlatformError(QString::fromLatin1(XMPPSRVResolverErrorDomain), dnsError));
}

void XMPPSRVResolver::stop()
{
    // Runs on the resolver queue and waits, so once it returns this lookup cannot queue any new
    // report.
    runSync([this] { stopNow(); });
}

void XMPPSRVResolver::stopNow()
{
    // Clearing the delegate queue is what makes every later stopAndReport send nothing.
    m_delegate = nullptr;
    m_delegateQueue.reset();
    m_results.clear();
    // Cancels the query's sources; inside the query's own callback its channel lives on until
    // c-ares returns.
    m_query.reset();
    platform::cancelAndRelease(m_timer);
    // Clearing the flag lets a new startWithSRVName begin.
    m_resolveInProgress = false;
}
