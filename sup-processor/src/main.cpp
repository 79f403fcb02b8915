// quorlix-sup-processor: the software-update processor.
#include <supprocessor/sup_main.h>

#include <csignal>

int main(int argc, char** argv)
{
    // Children are waited for and judged by how they ended; an "ignore"
    // inherited for SIGCHLD would have the system reap them unseen.
    std::signal(SIGCHLD, SIG_DFL);
    return sup_main(argc, argv, default_run_state_handlers());
}
