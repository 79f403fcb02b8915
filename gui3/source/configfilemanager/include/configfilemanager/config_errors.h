// The configuration model's own failures, beside ConfigValueRefused: an
// exchange with the engine that failed, and a configuration text that the
// model cannot hold whole.
#ifndef CONFIGFILEMANAGER_CONFIG_ERRORS_H
#define CONFIGFILEMANAGER_CONFIG_ERRORS_H

#include <stdexcept>
#include <string>

// A configuration could not be sent to the engine. what() says which and
// that the change is sent again with the next write.
class ConfigExchangeFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine sent a configuration text the model cannot hold whole (a zero
// byte inside it would cut off the lines after it): the text was refused as
// a whole, and nothing is written back until a whole one is read. what()
// says which text and where.
class ConfigTextRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

#endif  // CONFIGFILEMANAGER_CONFIG_ERRORS_H
