// What a power cut at this moment could still take away.
//
// Installed as the update library's durability observer, a
// durability_check follows every change the library (and a program that
// reports its own) makes and every sync: a file's data stays at risk until
// the file is synced, an entry created in, renamed into or removed from a
// folder until that folder is synced, and everything until the file system
// is synced. It also remembers the one order that is wrong even when all
// ends synced: a file renamed into place before its data was on the disk
// (a cut then leaves the new name on an empty or partial file).
//
// Paths are compared as texts: the code under test and the check must name
// a folder the same way (the library drops trailing "/").
#pragma once

#include <swupdate/durable.h>

#include <set>
#include <string>
#include <vector>

namespace durability {

class durability_check : public sw_update::durability_observer {
public:
    durability_check() : previous_(sw_update::observe_durability(this)) {}
    ~durability_check() override { sw_update::observe_durability(previous_); }
    durability_check(const durability_check&) = delete;
    durability_check& operator=(const durability_check&) = delete;

    void seen(const sw_update::durability_event& event) override
    {
        using sw_update::durability_event;
        events_.push_back(event);
        switch (event.kind) {
        case durability_event::created:
            folders_.insert(sw_update::parent_folder(event.path));
            break;
        case durability_event::wrote:
            data_.insert(event.path);
            break;
        case durability_event::renamed:
            if (data_.count(event.path))
                wrong_order_.push_back("renamed before its data was synced: " + event.path);
            move_below(data_, event.path, event.to);
            move_below(folders_, event.path, event.to);
            folders_.insert(sw_update::parent_folder(event.path));
            folders_.insert(sw_update::parent_folder(event.to));
            break;
        case durability_event::removed:
            // What lay below a removed entry is gone with it.
            erase_below(data_, event.path);
            erase_below(folders_, event.path);
            folders_.insert(sw_update::parent_folder(event.path));
            break;
        case durability_event::synced:
            data_.erase(event.path);
            folders_.erase(event.path);
            break;
        case durability_event::synced_all:
            data_.clear();
            folders_.clear();
            break;
        }
    }

    // What is not yet on the disk, one line each ("data of X", "entries
    // of F"); empty when a cut now would lose nothing.
    std::vector<std::string> at_risk() const
    {
        std::vector<std::string> out;
        for (const std::string& path : data_)
            out.push_back("data of " + path);
        for (const std::string& path : folders_)
            out.push_back("entries of " + path);
        return out;
    }

    // Renames of files whose data was not yet synced.
    const std::vector<std::string>& wrong_order() const { return wrong_order_; }

    const std::vector<sw_update::durability_event>& events() const { return events_; }

    void forget()
    {
        data_.clear();
        folders_.clear();
        wrong_order_.clear();
        events_.clear();
    }

private:
    static bool at_or_below(const std::string& path, const std::string& top)
    {
        return path == top ||
               (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                path[top.size()] == '/');
    }

    static void erase_below(std::set<std::string>& set, const std::string& top)
    {
        for (auto it = set.begin(); it != set.end();)
            it = at_or_below(*it, top) ? set.erase(it) : std::next(it);
    }

    static void move_below(std::set<std::string>& set, const std::string& from,
                           const std::string& to)
    {
        std::vector<std::string> moved;
        for (auto it = set.begin(); it != set.end();) {
            if (at_or_below(*it, from)) {
                moved.push_back(to + it->substr(from.size()));
                it = set.erase(it);
            } else {
                ++it;
            }
        }
        set.insert(moved.begin(), moved.end());
    }

    sw_update::durability_observer* previous_;
    std::set<std::string> data_;
    std::set<std::string> folders_;
    std::vector<std::string> wrong_order_;
    std::vector<sw_update::durability_event> events_;
};

} // namespace durability
