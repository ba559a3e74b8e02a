// Option objects: the proxy settings call their owner on every change, even an unchanged value,
// and not on Assign; buffer options answer per data kind and refuse unknown kinds.
#include "foundation/base/MZkTypeOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orbusta {
namespace {

// Takes the place of the object that holds the proxy settings and counts how often a setter calls
// it.
class RecordingOwner : public IProxyProperty {
public:
    void UpdateProxy() override { ++Calls; }
    int Calls = 0;
};

TEST(MZkProxyProperty, DefaultsAndEverySetterCallsTheOwner) {
    RecordingOwner owner;
    TZkProxyProperty p(&owner);
    EXPECT_EQ(p.ProxyMode(), zkmNoProxy);
    EXPECT_EQ(p.Host(), "");
    EXPECT_EQ(p.Port(), 8080);
    EXPECT_EQ(p.Username(), "");
    EXPECT_EQ(p.Password(), "");
    EXPECT_EQ(owner.Calls, 0);

    // Set and Stored wrap one setter and its getter, so the five properties pass through the same
    // loop of checks.
    struct Case {
        const char* Name;
        std::function<void(TZkProxyProperty&)> Set;
        std::function<bool(const TZkProxyProperty&)> Stored;
    };
    const Case cases[] = {
        {"ProxyMode", [](auto& x) { x.SetProxyMode(zkmManualSettings); },
         [](const auto& x) { return x.ProxyMode() == zkmManualSettings; }},
        {"Host", [](auto& x) { x.SetHost("proxy.lan"); }, [](const auto& x) { return x.Host() == "proxy.lan"; }},
        {"Port", [](auto& x) { x.SetPort(3128); }, [](const auto& x) { return x.Port() == 3128; }},
        {"Username", [](auto& x) { x.SetUsername("u"); }, [](const auto& x) { return x.Username() == "u"; }},
        {"Password", [](auto& x) { x.SetPassword("s3cret"); }, [](const auto& x) { return x.Password() == "s3cret"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // One owner serves all rows and its count keeps growing, so each row measures from its own
        // starting value.
        const int before = owner.Calls;
        c.Set(p);
        EXPECT_TRUE(c.Stored(p));
        EXPECT_EQ(owner.Calls, before + 1);
        c.Set(p);  // the same value again still tells the owner
        EXPECT_EQ(owner.Calls, before + 2);
    }
}

TEST(MZkProxyProperty, AssignCopiesWithoutCallingTheOwner) {
    RecordingOwner a, b;
    TZkProxyProperty from(&a), to(&b);
    from.SetProxyMode(zkmManualSettings);
    from.SetHost("h");
    from.SetPort(1);
    from.SetUsername("user");
    from.SetPassword("pw");
    to.Assign(&from);
    // The setter calls on from were counted in a; b stays at 0 because Assign writes the values
    // without notifying.
    EXPECT_EQ(b.Calls, 0);
    EXPECT_EQ(to.ProxyMode(), zkmManualSettings);
    EXPECT_EQ(to.Host(), "h");
    EXPECT_EQ(to.Port(), 1);
    EXPECT_EQ(to.Username(), "user");
    EXPECT_EQ(to.Password(), "pw");

    TZkBufferOptions other(nullptr);
    // A source of another class is refused before the host is overwritten, so the earlier value
    // survives.
    EXPECT_THROW(to.Assign(&other), EConvertError);
    EXPECT_EQ(to.Host(), "h");
}

// Data kinds are single bits from 1 to 16. By default the first four are buffered in memory and
// kind 16 in a file, each with a byte limit of its own setting.
TEST(MZkBufferOptions, KindAndLimitPerDataKind) {
    TPersistent owner;
    TZkBufferOptions o(&owner);
    EXPECT_EQ(o.GetOwner(), &owner);
    EXPECT_EQ(o.LimitType(), zkbltLimitMemory);
    struct Case {
        uint16_t DataType;
        TZkStreamType Kind;
        uint32_t Limit;
    };
    const Case cases[] = {
        {1, zkstMemory, 819200}, {2, zkstMemory, 1638400}, {4, zkstMemory, 8192000},
        {8, zkstMemory, 819200}, {16, zkstFile, 10485760},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.DataType);
        EXPECT_EQ(o.GetStreamType(c.DataType), c.Kind);
        EXPECT_EQ(o.GetMaxBufferSize(c.DataType), c.Limit);
    }
    // 0 names no kind, 3, 5 and 31 combine several bits, and 32 lies above the last kind. Both
    // getters accept exactly one known bit, so a mask of kinds cannot be passed to them.
    for (uint16_t bad : {0, 3, 5, 31, 32, 0xFFFF}) {
        SCOPED_TRACE(bad);
        try {
            // A call that returns normally reaches ADD_FAILURE. The try block is needed because
            // EXPECT_THROW alone does not check the text.
            o.GetMaxBufferSize(bad);
            ADD_FAILURE() << "no error";
        } catch (const EZkMediaError& e) {
            EXPECT_STREQ(e.what(), "Unknown data type");
        }
        EXPECT_THROW(o.GetStreamType(bad), EZkMediaError);
    }
}

TEST(MZkBufferOptions, AssignCopiesAllElevenValues) {
    // The values set here differ from their defaults, and the five sizes differ from each other,
    // so a skipped value or a size put in the wrong place shows in the comparison. If Assign
    // missed Video, for example, kind 1 would still answer zkstMemory instead of zkstFile.
    TZkBufferOptions from(nullptr), to(nullptr);
    from.SetVideo(zkstFile);
    from.SetAudio(zkstFile);
    from.SetUserData(zkstFile);
    from.SetCmd(zkstFile);
    from.SetFileData(zkstMemory);
    from.SetVideoBufferSize(1);
    from.SetAudioBufferSize(2);
    from.SetUserDataBufferSize(3);
    from.SetCmdBufferSize(4);
    from.SetFileDataBufferSize(5);
    from.SetLimitType(zkbltNo);
    to.Assign(&from);
    const uint16_t kinds[] = {1, 2, 4, 8, 16};
    for (uint16_t k : kinds) {
        SCOPED_TRACE(k);
        EXPECT_EQ(to.GetStreamType(k), from.GetStreamType(k));
        EXPECT_EQ(to.GetMaxBufferSize(k), from.GetMaxBufferSize(k));
    }
    EXPECT_EQ(to.LimitType(), zkbltNo);

    RecordingOwner owner;
    TZkProxyProperty proxy(&owner);
    EXPECT_THROW(to.Assign(&proxy), EConvertError);
}

}  // namespace
}  // namespace orbusta
