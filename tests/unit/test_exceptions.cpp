/*
 * Checks the exception kinds derived from HsException: their default texts and codes, what
 * survives a rethrow, and the two functions that turn reason codes into names. Default-built kinds
 * are thrown through type-erased callables and caught as HsException&, so one loop can check them
 * all through the base accessors. The rethrow test follows one IoException through two lambdas,
 * while the last test looks up codes without throwing. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "HsException.h"

namespace {

struct Kind {
    const char* name;
    std::function<void()> raise;  // throws the kind built with ()
    const char* default_message;
};

// The lambda fixes E at compile time and std::function then hides it, so rows for different kinds
// fit in one array while the throw still creates the exact type.
template <typename E>
std::function<void()> raiser() {
    return [] { throw E(); };
}

}  // namespace

TEST(HsException, KindsCarryTheirDefaultMessages) {
    // Texts are compared in full. RegDupException and RegMaxExceededException are expected to
    // report the same text as a plain HsException, so giving either a text of its own fails here.
    const Kind kinds[] = {
        {"HsException", raiser<HsException>(), "An unspecfied HsException has occured"},
        {"IoException", raiser<IoException>(), "An IO error has occured while attempting this operation"},
        {"EagainException", raiser<EagainException>(), "There is no more data availble on the fd, try again later."},
        {"ClientNotFoundException", raiser<ClientNotFoundException>(),
         "There is no client that matches the search criteria."},
        {"ClientDeleteException", raiser<ClientDeleteException>(),
         "ClientManager could not delete the Client from the set."},
        {"ClientDownException", raiser<ClientDownException>(), "A Client has gone down."},
        {"RegFailException", raiser<RegFailException>(), "The registration could not be completed."},
        {"RegDupException", raiser<RegDupException>(), "An unspecfied HsException has occured"},
        {"RegMaxExceededException", raiser<RegMaxExceededException>(), "An unspecfied HsException has occured"},
        {"BadPointerException", raiser<BadPointerException>(), "An unexpected NULL pointer has been found."},
        {"ClientInsertException", raiser<ClientInsertException>(), "ClientManager could not add the Client to the set."},
        {"BadEndianException", raiser<BadEndianException>(), "BadEndian: An unexpected length field has been found."},
        {"DbcPreException", raiser<DbcPreException>(), "There has been a precondition violation"},
        {"VconSessionInUseException", raiser<VconSessionInUseException>(),
         "The requested Vcon Session is already in use."},
        {"SlipException", raiser<SlipException>(), "A SLIP protocol violation has occured"},
    };
    for (const Kind& k : kinds) {
        try {
            k.raise();
            // ADD_FAILURE does not return, so the remaining kinds still run; FAIL would end the
            // test at the first kind that did not throw.
            ADD_FAILURE() << k.name << " did not throw";
        } catch (HsException& e) {
            EXPECT_EQ(e.getErrorMessage(), k.default_message) << k.name;
            EXPECT_EQ(e.getExternalReasonCode(), 0) << k.name;
            EXPECT_EQ(e.getInternalReasonCategory(), 0) << k.name;
            EXPECT_EQ(e.getInternalReasonCode(), 0u) << k.name;
        }
    }
}

TEST(HsException, PassingOnKeepsKindAndCodes) {
    auto inner = [] {
        throw IoException("socket reset", CONNFAIL_RAW_SOCKET_RESET, CONNFAILCAT_ERRNO, 104);
    };
    auto middle = [&] {
        try {
            inner();
        } catch (IoException&) {
            // A bare throw passes on the same exception object, so its message and all three codes
            // reach the outer handler unchanged.
            throw;
        }
    };
    try {
        middle();
        FAIL() << "nothing thrown";
    } catch (EagainException&) {
        // Handlers are tried in order, so an IoException that was also an EagainException would be
        // caught here first.
        FAIL() << "wrong kind";
    } catch (IoException& e) {
        EXPECT_EQ(e.getErrorMessage(), "socket reset");
        EXPECT_EQ(e.getExternalReasonCode(), 7);
        EXPECT_EQ(e.getInternalReasonCategory(), 2);
        EXPECT_EQ(e.getInternalReasonCode(), 104u);
    }
    try {
        throw ClientDownException("gone");
    } catch (IoException&) {
        FAIL() << "kinds are siblings, not nested";
    } catch (HsException& e) {
        EXPECT_EQ(e.getErrorMessage(), "gone");
    }
}

TEST(HsException, ReasonTexts) {
    // 1030 is 0x406, the neighbour of 0x407 in the next row. 9 comes right after the known 8, and
    // it must give the fallback text, as must the negative code.
    const std::pair<int, const char*> external[] = {
        {0, "NO REASON SET"},
        {1, "CONNFAIL_POLL_BADRC"},
        {8, "CONNFAIL_DUPLICATE_IP_ADDRESS"},
        {0x0FF, "CONNFAIL_RUNTIME_INTERNAL_ERROR"},
        {0x101, "CONNFAIL_DNS_LOOKUP_FAILED"},
        {0x2FF, "CONNFAIL_SSL_CONNECT_INTERNAL_ERROR"},
        {1030, "CONNFAIL_IFCVERS_RLQ_INITIALIZING"},
        {0x407, "CONNFAIL_IFCVERS_CONNECTED_KVO_LACKS_MULTI_KVO_SUPPORT"},
        {0x802, "CONNFAIL_AUTH_BAD_PASSWORD"},
        {0xBFF, "CONNFAIL_PASSWORD_PENDING_INTERNAL_ERROR"},
        {0x10FF, "CONNFAIL_IMPL_LIMITS_INTERNAL_ERROR"},
        {9, "UNRECOGNIZED_EXTERNAL_REASON"},
        {-1, "UNRECOGNIZED_EXTERNAL_REASON"},
    };
    for (const auto& [code, text] : external) EXPECT_STREQ(convertConnExternalStateToStr(code), text) << code;

    // 8 is one past the known 7 and gives a fallback text different from the external one.
    const std::pair<int, const char*> internal[] = {
        {0, "NO_CATEGORY_SET"},
        {1, "CONNFAILCAT_RLQ_HEADER_BADRC"},
        {2, "CONNFAILCAT_ERRNO"},
        {7, "CONNFAILCAT_INVALID_PARM_OFFSET"},
        {0xFFFF, "CONNFAILCAT_INTERNAL"},
        {8, "UNRECOGNIZED_INTERNAL_STATE"},
    };
    for (const auto& [code, text] : internal) EXPECT_STREQ(convertConnInternalStateToStr(code), text) << code;
}
