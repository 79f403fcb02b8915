// A library whose errors are numbered keeps, for each code, a name and a
// sentence, and its exception's what() says "<sentence> (<family> error
// <code>, <name>)". The tests of each such library write their table out by
// hand (a renamed code or a changed sentence must show there) and check it
// with expectEveryCode.
#ifndef ERRORTABLE_ERROR_TABLE_H
#define ERRORTABLE_ERROR_TABLE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace errortable {

struct Case {
    std::int32_t code;
    const char* name;
    const char* text;
};

// For every case: nameOf and textOf give the case's name and sentence, and
// an Exception made from the code keeps the code through a copy and says
// what it is. `alsoCheck(copy, case)` checks what else the family keeps.
template <class Exception, std::size_t N, class AlsoCheck>
void expectEveryCode(const Case (&cases)[N], const char* (*nameOf)(std::int32_t),
                     const char* (*textOf)(std::int32_t), const std::string& family, AlsoCheck alsoCheck)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(nameOf(c.code), c.name);
        EXPECT_STREQ(textOf(c.code), c.text);
        const Exception thrown(c.code);
        const Exception copy(thrown);
        EXPECT_EQ(copy.code, c.code);
        EXPECT_EQ(std::string(copy.what()), std::string(c.text) + " (" + family + " error " +
                                                std::to_string(c.code) + ", " + c.name + ")");
        alsoCheck(copy, c);
    }
}

template <class Exception, std::size_t N>
void expectEveryCode(const Case (&cases)[N], const char* (*nameOf)(std::int32_t),
                     const char* (*textOf)(std::int32_t), const std::string& family)
{
    expectEveryCode<Exception>(cases, nameOf, textOf, family, [](const Exception&, const Case&) {});
}

} // namespace errortable

#endif
