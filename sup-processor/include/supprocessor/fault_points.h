// Fault points of the update processor's file work: every step that changes
// the installation, its backups or its staging folders passes one first.
//
// They exist so that a test can make any single step fail or kill the
// process right there, and prove that the next run brings the installation
// back. They are inert unless the environment arms them:
//   QUORLIX_SUP_FAULT_AT=<run>:<n>  the n-th point of that run fails as a
//                                   read-only folder would (108, EROFS)
//   QUORLIX_SUP_KILL_AT=<run>:<n>   the n-th point of that run ends the
//                                   process with SIGKILL
// where <run> is "normal", "apply" or "rollback" and n counts from 1. Both
// only make a run fail, which every run must survive anyway. A run started
// with raised rights never sees them: its environment is replaced before
// anything is read.
#ifndef SUPPROCESSOR_FAULT_POINTS_H
#define SUPPROCESSOR_FAULT_POINTS_H

// Starts counting the points of the named run (from the run's driver).
void arm_fault_points(const char* run);

// One fault point; raises sw_update::exception when armed for this count.
void fault_point();

// How many points the current run has passed.
int fault_points_passed();

#endif
