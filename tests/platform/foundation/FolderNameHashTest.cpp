// The hash a folder's look takes of each file name: names that differ in one byte anywhere (in a
// whole word of eight or in the last partial one), or only in length (trailing zero bytes included),
// must hash apart, or a file renamed so would leave the folder's state as it was.

#include "platform/foundation/FolderState.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using platform::folderstate::bytesHash;

TEST(FolderNameHash, NamesOneByteOrOneLengthApartHashApart)
{
    const std::string base = "B0D5BA1C-3A2D-5E35-B274-8D81D92F33FA.vcf";
    std::set<quint64> hashes;
    std::size_t names = 0;
    for (std::size_t length = 0; length <= base.size(); ++length) {
        const std::string name = base.substr(0, length);
        hashes.insert(bytesHash(name));
        hashes.insert(bytesHash(name + std::string(1, '\0')));
        names += 2;
        for (std::size_t at = 0; at < length; ++at) {
            std::string changed = name;
            changed[at] = char(changed[at] ^ 0x01);
            hashes.insert(bytesHash(changed));
            ++names;
        }
    }
    // Every name made above is another text: each must have a hash of its own.
    EXPECT_EQ(hashes.size(), names);
}
