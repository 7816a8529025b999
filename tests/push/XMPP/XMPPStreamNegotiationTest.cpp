// The stream's negotiation and traffic against a scripted server on loopback: DIGEST-MD5 with its
// rspauth step, the older login of a "0.9" server, binding with conflicts, filter chains, receipts, the
// 501 answer, keep-alive on the virtual clock, and hostile input (malformed XML, a 100 MB stanza).

#include "StreamTestSupport.h"

#include "ProcessStatus.h"
#include "ScriptedXmppServer.h"
#include "VirtualClockGuard.h"

#include "platform/dispatch/VirtualClock.h"
#include "push/XMPP/Authentication/XMPPSASLAuthentication.h"
#include "push/XMPP/Core/XMPPElementReceipt.h"
#include "push/XMPP/Core/XMPPIQ.h"
#include "push/XMPP/Core/XMPPParser.h"
#include "push/XMPP/Core/XMPPPresence.h"
#include "push/XMPP/Utilities/NSXMLElement+XMPP.h"
#include "sync/HMSyncController.h"
#include "sync/NSData+Encrypt.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <thread>

using platform::NSXMLElement;
using Step = ScriptedXmppServer::Step;
using streamtest::StreamRecorder;

namespace {

// One SASL namespace serves the offered mechanisms, the scripted challenges and success, and the
// checks on the client's replies, so all of them agree.
const QByteArray kSASL = "urn:ietf:params:xml:ns:xmpp-sasl";
const QByteArray kBindFeature = "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>";
const QByteArray kSessionFeature = "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>";

// Passing `{}` gives `<stream:features></stream:features>`: a server with nothing to negotiate.
// The tests that use it then expect didConnect at once.
QByteArray features(const QByteArray &inner)
{
    return "<stream:features>" + inner + "</stream:features>";
}

// Names keep the order given. `{"PLAIN", "DIGEST-MD5"}` yields two mechanism elements in that
// order, and the first test expects the stream to report that same order.
QByteArray mechanisms(const QList<QByteArray> &names)
{
    QByteArray text = "<mechanisms xmlns='" + kSASL + "'>";
    for (const QByteArray &name : names)
        text += "<mechanism>" + name + "</mechanism>";
    return text + "</mechanisms>";
}

// The challenge body is the base64 of the given text. The client decodes it before reading the
// fields.
QByteArray saslChallenge(const QByteArray &text)
{
    return "<challenge xmlns='" + kSASL + "'>" + base64Encoded(text).toLatin1() + "</challenge>";
}

// The id of the last iq the client sent (the scripted replies answer by id).
QByteArray lastIqId(const QByteArray &received)
{
    // Accepts either quote style and an id anywhere among the attributes. globalMatch walks the
    // matches in order and each one overwrites `last`. After a bind iq and then a session iq, the
    // session iq's id is returned. With no iq at all the result is empty.
    const QRegularExpression pattern(QStringLiteral("<iq[^>]*id=[\"']([^\"']+)[\"']"));
    QString last;
    auto matches = pattern.globalMatch(QString::fromUtf8(received));
    while (matches.hasNext())
        last = matches.next().captured(1);
    return last.toUtf8();
}

// Both pointers are kept so the stream and its recorder stay alive for the whole test. Callers
// unpack them with structured bindings.
struct Connected
{
    std::shared_ptr<XMPPStream> stream;
    std::shared_ptr<StreamRecorder> recorder;
};

// A stream to the server; the delegates given come first, each on a queue of its own, then the recorder.
Connected connectTo(const ScriptedXmppServer &server, const QString &jid = QStringLiteral("bob@localhost/Profile1"),
                    const std::vector<std::shared_ptr<XMPPStreamDelegate>> &delegatesFirst = {})
{
    Connected result{XMPPStream::init(), std::make_shared<StreamRecorder>(nullptr, true)};
    // Each extra delegate gets a serial queue of its own. They are added in the order given, which
    // the filter-chain test relies on when the first link sees a stanza before the second.
    for (const auto &delegate : delegatesFirst)
        result.stream->addDelegate(delegate, platform::DispatchQueue::createSerial(QStringLiteral("delegate")));
    // The recorder is added after every delegate the caller passed.
    result.stream->addDelegate(result.recorder, result.recorder->queue());
    // The header's to='localhost' comes from this JID's domain, since the host name below is the
    // bare loopback address.
    result.stream->setMyJID(XMPPJID::jidWithString(jid));
    result.stream->setHostName(QStringLiteral("127.0.0.1"));
    result.stream->setHostPort(server.port());
    // EXPECT rather than ASSERT, so the helper still returns. A failed connect then shows up as
    // the caller's failed wait for didConnect.
    EXPECT_TRUE(result.stream->connect());
    return result;
}

} // namespace

// Of the two `<stream:stream` steps, the first answers the opening and the second the restart
// after success. `</response>` must come before `<response`: the full response ends in
// `</response>`, while the empty rspauth reply is self-closing and only contains `<response`.
TEST(XMPPStreamNegotiation, DigestMD5IsChosenOverPlainAndTheStreamRestartsBindsAndStartsItsSession)
{
    ScriptedXmppServer server({
        {"<stream:stream", ScriptedXmppServer::streamHeader() +
                               features(mechanisms({"PLAIN", "DIGEST-MD5"}))},
        {"DIGEST-MD5", saslChallenge("realm=\"localhost\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",charset=utf-8,"
                                     "algorithm=md5-sess")},
        {"</response>", saslChallenge("rspauth=ea40f60335c427b5527b84dbabcdfffd")},
        {"<response", "<success xmlns='" + kSASL + "'/>"},
        {"<stream:stream", ScriptedXmppServer::streamHeader("c2s-2") + features(kBindFeature + kSessionFeature)},
    });
    auto [stream, recorder] = connectTo(server);
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didConnect")));
    EXPECT_EQ(stream->state(), XMPPStreamStateConnected);
    // The stream reports the mechanisms in the server's order.
    EXPECT_EQ(stream->supportedAuthenticationMechanisms(), QStringList({"PLAIN", "DIGEST-MD5"}));
    // DIGEST-MD5 is chosen although PLAIN is listed first; PLAIN is refused on this unsecured
    // stream.
    ASSERT_TRUE(stream->authenticateWithPassword(QStringLiteral("secret")));
    // A bind request only comes after the restart's features, so seeing it shows the restart
    // happened.
    ASSERT_TRUE(server.waitForReceived("<bind"));
    // The bind request carries the client's resource; the server answers with the full address.
    const QByteArray received = server.received();
    // The result must carry the bind request's id, or the client cannot pair the reply with its
    // request.
    ASSERT_TRUE(server.send("<iq type='result' id='" + lastIqId(received) +
                            "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>bob@localhost/Profile1</jid></bind></iq>"));
    ASSERT_TRUE(server.waitForReceived("<session"));
    // By now the last iq sent is the session request, so this answers that one.
    ASSERT_TRUE(server.send("<iq type='result' id='" + lastIqId(server.received()) + "'/>"));
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didAuthenticate")));
    EXPECT_TRUE(stream->isAuthenticated());
    EXPECT_EQ(stream->myJID()->full(), QStringLiteral("bob@localhost/Profile1"));

    const QByteArray all = server.received();
    // The declaration once, then the header byte for byte; the restart sends the header alone.
    const QByteArray header =
        "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
        "to='localhost'>";
    // On failure, prints only the first 200 bytes.
    EXPECT_TRUE(all.startsWith("<?xml version='1.0'?>" + header)) << all.left(200).toStdString();
    // The XML declaration appears once, while the header appears twice: at the first opening and
    // at the restart after success.
    EXPECT_EQ(all.count("<?xml"), 1);
    EXPECT_EQ(all.count(header), 2);
    // The response: the fields in their order, the digest computed from them.
    const QRegularExpression responsePattern(QStringLiteral("<response[^>]*>([^<]+)</response>"));
    const QString response =
        QString::fromUtf8(base64Decoded(responsePattern.match(QString::fromUtf8(all)).captured(1).toLatin1()));
    // Anchored at both ends, so the fields must appear in exactly this order. The cnonce is chosen
    // by the client and is only captured, and the digest must be 32 lowercase hex characters.
    const QRegularExpression fields(QStringLiteral(
        "^username=\"bob\",realm=\"localhost\",nonce=\"OA6MG9tEQGm2hh\",cnonce=\"([^\"]+)\",nc=00000001,qop=auth,"
        "digest-uri=\"xmpp/localhost\",response=([0-9a-f]{32}),charset=utf-8$"));
    const auto match = fields.match(response);
    ASSERT_TRUE(match.hasMatch()) << response.toStdString();
    // Recomputes the digest from the same fields and the captured cnonce, so the check holds
    // whatever cnonce the client picked.
    XMPPDigestMD5Authentication expected(nullptr, QStringLiteral("secret"));
    expected.username = QStringLiteral("bob");
    expected.realm = QStringLiteral("localhost");
    expected.nonce = QStringLiteral("OA6MG9tEQGm2hh");
    expected.cnonce = match.captured(1);
    expected.digestURI = QStringLiteral("xmpp/localhost");
    EXPECT_EQ(match.captured(2), expected.responseDigest());
    // The rspauth step is answered with an empty response.
    EXPECT_TRUE(all.contains("<response xmlns=\"" + kSASL + "\"/>") || all.contains("<response xmlns='" + kSASL + "'/>"))
        << all.toStdString();
    // The byte counter must equal everything the server got, including the declaration, both
    // headers and every stanza.
    EXPECT_EQ(stream->numberOfBytesSent(), std::uint64_t(all.size()));
    // No PLAIN on a stream that is not secure.
    EXPECT_FALSE(all.contains("mechanism=\"PLAIN\"") || all.contains("mechanism='PLAIN'"));
}

TEST(XMPPStreamNegotiation, PlainIsRefusedOnAStreamThatIsNotSecure)
{
    ScriptedXmppServer server({{"<stream:stream", ScriptedXmppServer::streamHeader() + features(mechanisms({"PLAIN"}))}});
    auto [stream, recorder] = connectTo(server);
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didConnect")));
    platform::PlatformError error;
    // The error is filled in through the out parameter when the call returns false.
    EXPECT_FALSE(stream->authenticateWithPassword(QStringLiteral("secret"), &error));
    EXPECT_EQ(error.code(), XMPPStreamUnsupportedAction);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("No suitable authentication method found"));
    // An explicit PLAIN authenticator is refused too, not only the automatic choice.
    EXPECT_FALSE(stream->authenticate(std::make_shared<XMPPPlainAuthentication>(stream, QStringLiteral("secret")), &error));
    // The refusal leaves the state as it was, and no auth element ever reaches the server.
    EXPECT_EQ(stream->state(), XMPPStreamStateConnected);
    EXPECT_FALSE(server.received().contains("<auth"));
}

TEST(XMPPStreamNegotiation, ALegacyServerGetsTheFieldQueryAndTheDigestLoginWithAGeneratedResource)
{
    // The "0.9" version in the header and the absence of features make this a legacy server. The
    // stream id passed here takes part in the digest checked below.
    ScriptedXmppServer server({
        {"<stream:stream", ScriptedXmppServer::streamHeader("3EE948B0", "0.9")},
        {"jabber:iq:auth", "<iq type='result'><query xmlns='jabber:iq:auth'><username/><password/><digest/>"
                           "<resource/></query></iq>"},
        {"</iq>", {}},
        {"</iq>", "<iq type='result'/>"},
    });
    // The JID has no resource, so the stream must supply one itself.
    auto [stream, recorder] = connectTo(server, QStringLiteral("bob@localhost"));
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didConnect")));
    // Both older methods are reported because the server's field list includes both digest and
    // password.
    EXPECT_TRUE(stream->supportsDeprecatedDigestAuthentication());
    EXPECT_TRUE(stream->supportsDeprecatedPlainAuthentication());
    ASSERT_TRUE(stream->authenticateWithPassword(QStringLiteral("Calli0pe")));
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didAuthenticate")));
    const QByteArray all = server.received();
    // With a fixed stream id and password, the expected digest is fixed. The next check shows the
    // password itself never goes out.
    EXPECT_TRUE(all.contains("<digest>48fc78be9ec8f86d8ce1c39c320c97c21d62334d</digest>")) << all.toStdString();
    EXPECT_FALSE(all.contains("<password>"));
    // Exactly 36 hex digits and dashes, in the form of a generated UUID.
    const QRegularExpression resource(QStringLiteral("<resource>([0-9A-Fa-f-]{36})</resource>"));
    EXPECT_TRUE(resource.match(QString::fromUtf8(all)).hasMatch()) << all.toStdString();
    // No reopening after the older login.
    EXPECT_EQ(all.count("<stream:stream"), 1);
    EXPECT_EQ(stream->state(), XMPPStreamStateConnected);
}

TEST(XMPPStreamNegotiation, ABindConflictTakesTheLastAlternativeResourceGiven)
{
    // A conflict of type cancel tells the client the requested resource is taken.
    const QByteArray conflict = "<iq type='error'><error type='cancel'><conflict "
                                "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    ScriptedXmppServer server({
        {"<stream:stream", ScriptedXmppServer::streamHeader() + features(kBindFeature)},
        {"</iq>", conflict},
        {"</iq>", conflict},
    });
    // Held here: the stream holds its delegates weakly.
    const auto answersA = std::make_shared<streamtest::AlternativeResource>(QStringLiteral("a"));
    // An empty answer offers no alternative, so the "a" from the delegate before it stands.
    const auto answersNothing = std::make_shared<streamtest::AlternativeResource>(QString());
    const Connected connected = connectTo(server, QStringLiteral("bob@localhost/Profile1"), {answersA, answersNothing});
    // Three bind requests: the first with Profile1, then two with "a". The script has only two
    // conflicts, so the third request gets no answer.
    ASSERT_TRUE(server.waitForReceived("</iq>", 3));
    const QByteArray all = server.received();
    EXPECT_EQ(all.count("<resource>Profile1</resource>"), 1);
    EXPECT_EQ(all.count("<resource>a</resource>"), 2) << all.toStdString();
    // The unanswered third request leaves the stream still binding, with "a" already taken as its
    // resource.
    EXPECT_EQ(connected.stream->state(), XMPPStreamStateBinding);
    EXPECT_EQ(connected.stream->myJID()->resource(), QStringLiteral("a"));
}

TEST(XMPPStreamTraffic, ChainsReceiptsTheUnclaimedRequestAndStanzasWhileASyncRuns)
{
    class Chain final : public XMPPStreamDelegate
    {
    public:
        // Subscribes only to the two will-send hooks, so no other event reaches this delegate.
        explicit Chain(QString attribute) : XMPPStreamDelegate({XMPPStreamWillSendPresenceOp, XMPPStreamWillSendMessageOp}), m_attribute(std::move(attribute)) {}
        std::shared_ptr<XMPPPresence> xmppStreamWillSendPresence(XMPPStream *, const std::shared_ptr<XMPPPresence> &presence) override
        {
            // Each link adds its own attribute and passes the stanza on. Two links give both
            // attributes, the first link's first.
            addAttributeWithName(**presence, m_attribute, QStringLiteral("1"));
            return presence;
        }
        // A message is dropped by its first link.
        std::shared_ptr<XMPPMessage> xmppStreamWillSendMessage(XMPPStream *, const std::shared_ptr<XMPPMessage> &) override
        {
            // Returning null ends the chain: the second link never sees the message, so its
            // counter stays at 0.
            ++dropped;
            return nullptr;
        }
        std::atomic<int> dropped{0};

    private:
        QString m_attribute;
    };
    ScriptedXmppServer server({{"<stream:stream", ScriptedXmppServer::streamHeader() + features({})}});
    const auto first = std::make_shared<Chain>(QStringLiteral("x-first"));
    const auto second = std::make_shared<Chain>(QStringLiteral("x-second"));
    const Connected connected = connectTo(server, QStringLiteral("bob@localhost/Profile1"), {first, second});
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didConnect")));
    const auto &stream = connected.stream;

    // A dropped message fails its own receipt; the presence after it succeeds with its own.
    std::shared_ptr<XMPPElementReceipt> messageReceipt;
    stream->sendElement(NSXMLElement::elementWithName(QStringLiteral("message")), &messageReceipt);
    std::shared_ptr<XMPPElementReceipt> presenceReceipt;
    stream->sendElement(NSXMLElement::elementWithName(QStringLiteral("presence")), &presenceReceipt);
    ASSERT_TRUE(messageReceipt && presenceReceipt);
    // The dropped message's receipt reports failure, while the presence's receipt, asked for after
    // it, succeeds.
    EXPECT_FALSE(messageReceipt->wait(10));
    EXPECT_TRUE(presenceReceipt->wait(10));
    EXPECT_EQ(first->dropped.load(), 1);
    EXPECT_EQ(second->dropped.load(), 0);
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didSendPresence")));
    // Sent is not yet received: the server's side of the loopback may still be reading.
    ASSERT_TRUE(server.waitForReceived("<presence x-first")) << server.received().toStdString();
    const QByteArray sent = server.received();
    EXPECT_FALSE(sent.contains("<message"));
    EXPECT_TRUE(sent.contains("<presence x-first=\"1\" x-second=\"1\"/>") ||
                sent.contains("<presence x-first='1' x-second='1'/>"))
        << sent.toStdString();
    // Sending a presence sets the stream's own presence, which resendMyPresence needs.
    ASSERT_TRUE(stream->myPresence());
    // The broadcast presence is sent again on request; an injected message reaches the delegates.
    stream->resendMyPresence();
    // A count of 2 waits for the second didSendPresence, the resent one.
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didSendPresence"), 2));
    ASSERT_TRUE(server.waitForReceived("<presence x-first", 2));
    // `value()` unwraps the parse result. The element is handed to the stream as if it had been
    // read from the socket.
    stream->injectElement(platform::NSXMLElement::elementWithXMLString(
                              QStringLiteral("<message type='chat'><body>injected</body></message>"))
                              .value());
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didReceiveMessage")));
    EXPECT_TRUE(connected.recorder->events().filter(QStringLiteral("didReceiveMessage")).front().contains(
        QStringLiteral("injected")));

    // An IQ request nobody claims gets the 501 error carrying a copy of its child.
    const QByteArray beforeRequest = server.received();
    ASSERT_TRUE(server.send("<iq type='get' id='q1' from='alice@localhost/x'><query xmlns='jabber:iq:version'/></iq>"));
    ASSERT_TRUE(server.waitForReceived("feature-not-implemented"));
    const QByteArray reply = server.received().mid(beforeRequest.size());
    // The reply turns the request's from into to, keeps its id, copies its child, and then adds
    // the 501 error.
    EXPECT_EQ(QString::fromUtf8(reply),
              QStringLiteral("<iq type=\"error\" to=\"alice@localhost/x\" id=\"q1\"><query xmlns=\"jabber:iq:version\"/>"
                             "<error type=\"cancel\" code=\"501\"><feature-not-implemented "
                             "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"));

    // While a sync runs, the server's stanzas are dropped, except messages: a push notice that comes
    // during a sync must still ask for the sync after it.
    HMSyncController::setIsSynchronizing(true);
    // Only bytes written after this point are checked.
    const qsizetype beforeSync = server.received().size();
    ASSERT_TRUE(server.send("<iq type='get' id='q2' from='alice@localhost/x'><query xmlns='jabber:iq:version'/></iq>"
                            "<message type='chat'><body>during</body></message>"));
    // A count of 2 is the injected message plus "during". The message is delivered even while the
    // sync runs.
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didReceiveMessage"), 2));
    // Gives the client time to answer the iq, if it were going to, before the sync ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HMSyncController::setIsSynchronizing(false);
    // No 501 was sent: during the sync the iq was dropped rather than answered.
    EXPECT_EQ(server.received().mid(beforeSync), QByteArray());
    ASSERT_TRUE(server.send("<message type='chat'><body>after</body></message>"));
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didReceiveMessage"), 3));
    // Three messages: the injected one, "during", and "after".
    EXPECT_EQ(connected.recorder->countOf(QStringLiteral("didReceiveMessage")), 3);
    EXPECT_TRUE(connected.recorder->events().filter(QStringLiteral("didReceiveMessage")).back().contains(QStringLiteral("after")));

    // A receipt asked for after the stream closed is none; one pending at the close fails.
    stream->disconnect();
    ASSERT_TRUE(connected.recorder->waitFor(QStringLiteral("didDisconnect")));
    std::shared_ptr<XMPPElementReceipt> late;
    stream->sendElement(NSXMLElement::elementWithName(QStringLiteral("presence")), &late);
    // After the close, no receipt is handed out at all.
    EXPECT_FALSE(late);
}

TEST(XMPPStreamTraffic, AnIdleStreamSendsItsWhitespaceAfterTheIntervalOnTheVirtualClock)
{
    ScriptedXmppServer server({{"<stream:stream", ScriptedXmppServer::streamHeader() + features({})}});
    // The guard is created before the connection and lives until the test ends.
    const looptest::VirtualClockGuard clock;
    auto [stream, recorder] = connectTo(server);
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didConnect")));
    const qsizetype before = server.received().size();
    const std::uint64_t sentBefore = stream->numberOfBytesSent();
    // Ticks come every quarter interval; nothing goes before the interval has passed idle. The stream
    // notes its last write when the socket reports it done, which on a loaded machine may come after
    // the clock first moved: the space may then come a tick or two after the interval, never before.
    const int spaces = int(server.received().count(" "));
    int ticks = 0;
    bool arrived = false;
    while (!arrived && ticks < 8) {
        // 75 is a quarter of the interval, so four ticks make the full 300: nothing may come
        // before the fourth tick.
        platform::VirtualClock::advance(75.0);
        ++ticks;
        // Ticks one to three wait only 200 ms, since nothing should arrive. From the fourth on,
        // the wait grows to 3 s to allow for the late write note.
        arrived = server.waitForReceived(" ", spaces + 1, std::chrono::milliseconds(ticks < 4 ? 200 : 3000));
    }
    ASSERT_TRUE(arrived);
    EXPECT_GE(ticks, 4);
    // Exactly one space went out, and the sent-byte counter grew by that one byte.
    EXPECT_EQ(server.received().mid(before), QByteArray(" "));
    EXPECT_EQ(stream->numberOfBytesSent(), sentBefore + 1);
    // The interval's rules: at least 10 s, 0 switches off, only whitespace characters.
    stream->setKeepAliveInterval(5);
    // Five is raised to the ten-second floor.
    EXPECT_EQ(stream->keepAliveInterval(), 10.0);
    stream->setKeepAliveWhitespaceCharacter(u'x');
    // 'x' is not whitespace, so it is ignored and the space stays.
    EXPECT_EQ(stream->keepAliveWhitespaceCharacter(), QChar(u' '));
    stream->setKeepAliveWhitespaceCharacter(u'\t');
    EXPECT_EQ(stream->keepAliveWhitespaceCharacter(), QChar(u'\t'));
    stream->setKeepAliveInterval(0);
    // Eight ticks make 600, twice the old interval. With the interval at 0, no further byte may
    // come.
    for (int i = 0; i < 8; ++i)
        platform::VirtualClock::advance(75.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.received().mid(before), QByteArray(" "));
    stream->disconnect();
}

TEST(XMPPStreamHostile, MalformedXmlAndAHundredMegabyteStanzaEndTheStreamWithTheParsersError)
{
    {
        // `<` cannot start a name, so the parser fails inside the first stanza.
        ScriptedXmppServer server({{"<stream:stream", ScriptedXmppServer::streamHeader() + features({}) + "<message><</message>"}});
        auto [stream, recorder] = connectTo(server);
        ASSERT_TRUE(recorder->waitFor(QStringLiteral("didDisconnect")));
        EXPECT_EQ(recorder->errors().back().domain(), QString::fromLatin1(XMPPParserErrorDomain));
    }
    // VmRSS is read in kilobytes, before the large stanza arrives.
    const qint64 before = looptest::processStatusKilobytes("VmRSS:");
    ScriptedXmppServer server({{"<stream:stream", ScriptedXmppServer::streamHeader() + features({}),
                                [](const ScriptedXmppServer::Writer &write) {
                                    // A 1 MiB chunk sent up to 100 times gives a 100 MiB body that
                                    // never closes. The loop stops early once a write fails after
                                    // the client has closed the connection.
                                    const QByteArray chunk(1 << 20, 'a');
                                    if (!write("<message type='chat'><body>"))
                                        return;
                                    for (int i = 0; i < 100 && write(chunk); ++i) {
                                    }
                                }}});
    auto [stream, recorder] = connectTo(server);
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didDisconnect")));
    const platform::PlatformError error = recorder->errors().back();
    EXPECT_EQ(error.domain(), QString::fromLatin1(XMPPParserErrorDomain));
    EXPECT_EQ(error.code(), XMPPParserErrorStanzaTooLarge);
    // Growth must stay under 64 × 1024 kB, that is 64 MiB, so the 100 MiB body was not kept whole.
    EXPECT_LT(looptest::processStatusKilobytes("VmRSS:") - before, 64 * 1024);
    EXPECT_EQ(recorder->countOf(QStringLiteral("didReceiveMessage")), 0);
}

TEST(XMPPStreamHostile, AServerThatOpensNothingTimesOutAndOneThatClosesEndsTheStream)
{
    // The empty reply means this server never sends a header back.
    ScriptedXmppServer silent(std::vector<Step>{Step{"<stream:stream", {}}});
    auto [stream, recorder] = connectTo(silent);
    // Allows up to 30 s. The error comes from the socket layer's timeout, not from the parser.
    ASSERT_TRUE(recorder->waitFor(QStringLiteral("didDisconnect"), 1, std::chrono::seconds(30)));
    EXPECT_EQ(recorder->errors().back().domain(), QStringLiteral("GCDAsyncSocketErrorDomain"));

    // The server closes its stream right after the features.
    ScriptedXmppServer closing({{"<stream:stream", ScriptedXmppServer::streamHeader() + features({}) + "</stream:stream>"}});
    auto [stream2, recorder2] = connectTo(closing);
    ASSERT_TRUE(recorder2->waitFor(QStringLiteral("didDisconnect")));
    EXPECT_EQ(stream2->state(), XMPPStreamStateDisconnected);
}
