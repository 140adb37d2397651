/* What a second seccomp filter in each worker would cost: the CPU of one fork and exit, as the
 * jailed daemon makes them, with and without the worker adding a filter of its own (the size of
 * the daemon's, about twenty instructions) before it exits. Interleaved rounds on a shared
 * machine; prints each round and the medians.
 *
 *     cc -O2 -static bench/worker_filter.c -o /tmp/worker_filter && /tmp/worker_filter [ROUNDS]
 *
 * The CPU counted is the process's own and that of its waited-for children (getrusage). */
#define _GNU_SOURCE
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { forks_per_round = 2000, batch = 50, filter_len = 20 };

static struct sock_filter program[filter_len];

static double seconds_of_cpu(void)
{
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return (double)(self.ru_utime.tv_sec + self.ru_stime.tv_sec + children.ru_utime.tv_sec +
                    children.ru_stime.tv_sec) +
           (double)(self.ru_utime.tv_usec + self.ru_stime.tv_usec + children.ru_utime.tv_usec +
                    children.ru_stime.tv_usec) /
               1e6;
}

/* Microseconds of CPU per fork and exit, the child adding the filter first or not. */
static double one_round(int child_adds_filter)
{
    struct sock_fprog filter = {filter_len, program};
    const double before = seconds_of_cpu();
    for (int i = 0; i < forks_per_round; ++i) {
        if (syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) == 0) {
            if (child_adds_filter) {
                syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
            }
            syscall(SYS_exit_group, 0);
        }
        if (i % batch == batch - 1) {
            while (wait(NULL) > 0) {
            }
        }
    }
    while (wait(NULL) > 0) {
    }
    return (seconds_of_cpu() - before) / forks_per_round * 1e6;
}

static int compare(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 9;
    if (rounds < 1 || rounds > 99) {
        fprintf(stderr, "usage: worker_filter [ROUNDS, 1 to 99]\n");
        return 2;
    }
    /* A filter of the jail's shape: load the number, compare, allow. */
    program[0] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
    for (int i = 1; i < filter_len - 1; ++i) {
        program[i] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1000 + i,
                                                  filter_len - 2 - i, 0);
    }
    program[filter_len - 1] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    /* The daemon is jailed itself: its workers inherit its filter either way. */
    struct sock_fprog filter = {filter_len, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fprintf(stderr, "worker_filter: the kernel refuses seccomp filters here\n");
        return 77;
    }
    double plain[99], added[99], ratio[99];
    for (int r = 0; r < rounds; ++r) {
        plain[r] = one_round(0);
        added[r] = one_round(1);
        ratio[r] = added[r] / plain[r];
        printf("round %d: %.1f us without, %.1f us with a second filter (%.2fx)\n", r + 1,
               plain[r], added[r], ratio[r]);
    }
    qsort(plain, (size_t)rounds, sizeof plain[0], compare);
    qsort(added, (size_t)rounds, sizeof added[0], compare);
    qsort(ratio, (size_t)rounds, sizeof ratio[0], compare);
    printf("median of %d rounds: %.1f us per fork and exit without, %.1f us with; ratio %.2f\n",
           rounds, plain[rounds / 2], added[rounds / 2], ratio[rounds / 2]);
    return 0;
}
