// orvteli: report a broken internal invariant and abort.
#ifndef ORVTELI_ASSERT_H
#define ORVTELI_ASSERT_H

namespace orvteli {

// Writes "<file>:<line>: failed assertion `<expression>'\n" to standard error,
// flushes it and aborts the process. Only for invariants of our own code,
// never for bad input.
[[noreturn]] void failedAssertion(const char* file, unsigned line, const char* expression);

} // namespace orvteli

// Checks an invariant of our own code in every build type: when expr is
// false, reports this source file, the line and the expression as written
// (failedAssertion) and aborts.
#define ORVTELI_ASSERT(expr)                                                           \
    ((expr) ? static_cast<void>(0)                                                     \
            : ::orvteli::failedAssertion(__FILE__, static_cast<unsigned>(__LINE__), #expr))

#endif // ORVTELI_ASSERT_H
