/*
 * Tests stripHtml, which returns the character data of markup. A table of small inputs fixes what
 * is kept, what is dropped and where a malformed input stops the text. Large nested, unterminated
 * or entity-laden inputs must finish within a processor-time bound, and must not pull a local
 * file's content into the result. Four threads calling it at once must each get their own correct
 * result.
 */
#include "foundation/NSString+stripHtml.h"

#include "QtPrinters.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(StripHtml, GivesTheCharacterDataOfMarkup)
{
    struct Row
    {
        const char *name;
        const char *markup;
        const char *text;
    };
    // Entity references are passed through undecoded. A stray '<' or a mismatched end tag ends the
    // text there, so "after" is lost in both rows.
    const Row rows[] = {
        {"bold word and a second word", "<b>Hello</b> world", "Hello world"},
        {"plain text", "just text", "just text"},
        {"white space between tags stays", "<p>a</p>\n<p>b</p>", "a\nb"},
        {"entity references come out literally", "1 &lt; 2 &amp; &#65;", "1 &lt; 2 &amp; &#65;"},
        {"a bare ampersand", "fish & chips", "fish & chips"},
        {"comments and CDATA give nothing", "a<!-- note -->b<![CDATA[c]]>d", "abd"},
        {"a lone < ends the text", "before < after", "before "},
        {"an unclosed tag ends the text where it shows", "line<br>next</p>after", "linenext"},
        {"attributes give nothing", "<a href=\"x\" title='y'>link</a>", "link"},
        {"prefixed tags", "<o:p>word</o:p>", "word"},
        {"non-ASCII text", "<i>caf\xc3\xa9 \xe2\x82\xac</i>", "caf\xc3\xa9 \xe2\x82\xac"},
        {"empty", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Both sides are decoded from UTF-8, so the non-ASCII row compares characters, not bytes.
        EXPECT_EQ(stripHtml(QString::fromUtf8(row.markup)), QString::fromUtf8(row.text));
    }
}

// Markup that would make a naive parser work for long or load something finishes quickly with what
// was gathered.
TEST(StripHtml, HostileMarkupFinishesQuicklyAndLoadsNothing)
{
    // Processor time, not the clock: a loaded machine stretches the clock, not the work.
    const double started = testsupport::processCpuSeconds();

    // The 300000 <a> tags are never closed, so depth keeps rising. Only the text gathered before
    // the depth limit comes back, at most 300 characters, starting with the "top" that preceded
    // them.
    const QString nested = QStringLiteral("top") + QStringLiteral("<a>x").repeated(300000);
    const QString fromNested = stripHtml(nested);
    EXPECT_TRUE(fromNested.startsWith(QStringLiteral("topxxx")));
    EXPECT_LE(fromNested.size(), 300) << "the parse stops at the nesting limit";

    // Siblings add no depth, so all 150000 "y" characters come out: the limit is on nesting, not
    // on tag count.
    const QString flat = QStringLiteral("<p>y</p>").repeated(150000);
    EXPECT_EQ(stripHtml(flat).size(), 150000);

    // An unterminated comment and an unterminated attribute value each keep only the text before
    // them.
    const QString unterminated = QStringLiteral("kept<!--") + QStringLiteral("x-").repeated(500000);
    EXPECT_EQ(stripHtml(unterminated), QStringLiteral("kept"));
    const QString longAttribute = QStringLiteral("kept<a b='") + QStringLiteral("<").repeated(1000000);
    EXPECT_EQ(stripHtml(longAttribute), QStringLiteral("kept"));

    // Each entity level refers to the one before ten times. A result no longer than the input
    // shows none of it was expanded.
    const QString bomb = QStringLiteral(
        "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]><lolz>&lol4;</lolz>");
    EXPECT_LE(stripHtml(bomb).size(), bomb.size());

    // A marker file that an external entity and an XInclude both point at; the marker must not
    // appear in either result.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile secret(dir.filePath(QStringLiteral("secret.txt")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("SECRET-MARKER");
    secret.close();
    const QString external = QStringLiteral("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://%1\">]><r>&x;</r>")
                                 .arg(secret.fileName());
    EXPECT_FALSE(stripHtml(external).contains(QStringLiteral("SECRET-MARKER")));
    const QString inline_ = QStringLiteral("<r xmlns:xi=\"http://www.w3.org/2001/XInclude\">"
                                           "<xi:include href=\"file://%1\" parse=\"text\"/></r>")
                                .arg(secret.fileName());
    EXPECT_FALSE(stripHtml(inline_).contains(QStringLiteral("SECRET-MARKER")));

    // Spans every case above, so the 5-second bound covers them together.
    const double used = testsupport::processCpuSeconds() - started;
    EXPECT_LT(used, 5.0) << "hostile markup took " << used << " s of processor time";
}

TEST(StripHtml, RunsOnManyThreadsAtOnce)
{
    // Counts mismatches from all threads without a data race.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&wrong, thread] {
            // Each thread's markup and expected text carry its own number, so results crossing
            // between threads would count as wrong.
            const QString markup = QStringLiteral("<b>thread %1</b> & <i>more</i>").arg(thread);
            const QString expected = QStringLiteral("thread %1 & more").arg(thread);
            for (int round = 0; round < 200; ++round) {
                if (stripHtml(markup) != expected)
                    ++wrong;
            }
        });
    }
    // Joined before reading the count, so all 800 calls (4 threads × 200 rounds) are included.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
