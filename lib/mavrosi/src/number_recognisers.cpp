// The recognisers of numbers, plain characters and paths, on the same
// skeleton as the address grammar.
#include <mavrosi/recognisers.h>

#include "rule_frame.h"

namespace mavrosi {


// ---- character classes ---------------------------------------------------

int matchAlpha(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isAlpha);
}

int matchDigit(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isDigit);
}

int matchText(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isText);
}

int matchDtext(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isDtext);
}

int matchNoWsCtl(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isNoWsCtl);
}

// ---- number grammar ------------------------------------------------------

int matchNumber(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    matchSign(state.position, end, state, noOutput);
    if (matchGroupedDigits(state.position, end, state, noOutput)) {
        if (rule.take('.')) {
            while (matchDigit(state.position, end, state, noOutput)) {
            }
        }
    } else if (rule.take('.')) {
        if (!matchDigits(state.position, end, state, noOutput))
            return rule.fail();
    } else {
        return rule.fail();
    }
    if (rule.take('e') || rule.take('E')) {
        matchSign(state.position, end, state, noOutput);
        if (!matchDigits(state.position, end, state, noOutput))
            return rule.fail();
    }
    return rule.succeed();
}

int matchSign(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isSignChar);
}

int matchDigits(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchOneOrMore(begin, end, state, noOutput, matchDigit);
}

int matchGroupedDigits(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    bool sawComma = false;
    int groupDigits = 0;
    for (;;) {
        if (rule.atClass(isDigit)) {
            ++groupDigits;
        } else if (rule.at(',')) {
            sawComma = true;
            groupDigits = 0;
        } else {
            break;
        }
        rule.consume();
    }
    if (groupDigits == 0 || (sawComma && groupDigits != 3))
        return rule.fail();
    return rule.succeed();
}

int matchLetter(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isAlpha);
}

int matchSpaces(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchOneOrMore(begin, end, state, noOutput, matchSpace);
}

int matchSpace(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    return matchClass(begin, end, state, noOutput, isCSpace);
}

// ---- path rule -----------------------------------------------------------

int matchPath(const char* begin, const char* end, RecogniserState& state, int noOutput)
{
    RuleFrame rule(begin, end, state, noOutput);
    if (!rule.started())
        return 0;
    char previous = '\0';
    while (!rule.atEnd()) {
        const unsigned char c = static_cast<unsigned char>(*state.position);
        if (c < 32 || c > 126 || (c == '/' && previous == '/'))
            return rule.fail();
        previous = static_cast<char>(c);
        rule.consume();
    }
    return rule.succeed();
}

} // namespace mavrosi
