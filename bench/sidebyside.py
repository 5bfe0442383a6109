"""Interleaved timing of the project against a baseline: rounds alternate
which side goes first, so drift (caches, frequency, other load) falls on both."""

import statistics
import time


def rotating(fns, rounds, calls=1):
    """Seconds per call of each function, one sample per round (the mean of
    `calls` calls); the order rotates from round to round."""
    samples = [[] for _ in fns]

    def sample(fn):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        return (time.perf_counter() - start) / calls

    for i in range(rounds):
        for k in range(len(fns)):
            j = (i + k) % len(fns)
            samples[j].append(sample(fns[j]))
    return samples


def interleaved(project, baseline, rounds, calls=1):
    """(project samples, baseline samples), as rotating() takes them."""
    ours, theirs = rotating([project, baseline], rounds, calls)
    return ours, theirs


def best_of(project, baseline, rounds):
    """The best seconds per call of each side over `rounds` interleaved rounds."""
    ours, theirs = interleaved(project, baseline, rounds)
    return min(ours), min(theirs)


def scale(unit):
    return {"s": 1.0, "ms": 1e3, "us": 1e6}[unit]


def line(label, ours, theirs, unit="ms", baseline="baseline"):
    """One printed line: min and median of both sides and the ratio of the medians (project / baseline)."""
    k = scale(unit)
    ratio = statistics.median(ours) / statistics.median(theirs)
    print(
        f"{label}: project min {min(ours) * k:.3f} median {statistics.median(ours) * k:.3f} {unit} | "
        f"{baseline} min {min(theirs) * k:.3f} median {statistics.median(theirs) * k:.3f} {unit} | "
        f"ratio {ratio:.2f}"
    )
    return ratio
