#!/usr/bin/env python3
"""quarn.distributed on a local Dask cluster: speed-up of 2 workers over 1,
each worker's start-up cost, and the scheduling overhead per utterance.

Workload: the C++ benchmarks' character workload (bench/workloads.h, ported
draw for draw in python_batch_speedup.py): one utterance of 500 frames
(10 s) per seed 1..N, written once as .npy files (--corpus DIR, reused by
later runs); beam width 64, beam threshold -inf, token threshold -10; the
Bible 5-gram model (lm weight 0.5, word bonus 1.5, unknown word -10).

  start-up   a LocalCluster of 1 and one of 2 worker processes (one thread
             each) are started; each worker's first task builds its decoder,
             loading the model: the cluster's start and each build are timed
             (quarn.distributed.worker_decoder_builds)
  speed-up   the whole corpus decoded on the 1-worker and on the 2-worker
             cluster, taking turns for --rounds rounds (the models stay
             loaded: a worker builds its decoder once); the median of the
             per-round ratios
  overhead   what the cluster costs per utterance beyond the decoding
             itself: a 1-worker job against the same reads and decodes in
             this process, with short utterances (--short-frames, no model)
             where the difference shows, at several chunk sizes, and for the
             workload above

Usage (from the repository root, after building the library):
  QUARN_LIBRARY=build/rel/libquarn.so /usr/bin/python3 bench/distributed_bench.py
Options: --utterances N (2000), --rounds N (3), --corpus DIR
(build-bench/distributed-corpus), --model FILE (lm/bible_5gram.arpa.gz under
the shared data), --parts overhead,speedup,local (which figures; start-up
is always measured).
"""

import argparse
import math
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import quarn  # noqa: E402
import quarn.distributed as qd  # noqa: E402
from quarn import files  # noqa: E402
import python_batch_speedup as workload  # noqa: E402

FRAMES = 500
OPTIONS = qd.DecodeOptions(beam_width=64, beam_threshold=-math.inf,
                           token_threshold=-10.0)


def _write_utterances(directory, seeds):
    sentences, vocabulary = workload.corpus_sentences(), workload.char_vocabulary()
    for seed in seeds:
        path = os.path.join(directory, f"utt{seed:05d}.npy")
        if not os.path.exists(path):
            matrix = workload.char_workload(FRAMES, seed, sentences, vocabulary)
            np.save(path + ".part.npy", matrix)
            os.replace(path + ".part.npy", path)


def corpus(directory, count, jobs=2):
    """The .npy paths of seeds 1..count, generating the missing ones."""
    os.makedirs(directory, exist_ok=True)
    seeds = list(range(1, count + 1))
    with ProcessPoolExecutor(jobs) as pool:
        list(pool.map(_write_utterances, [directory] * jobs,
                      [seeds[k::jobs] for k in range(jobs)]))
    return [os.path.join(directory, f"utt{seed:05d}.npy") for seed in seeds]


def short_corpus(directory, count, frames):
    """Short utterances (windows of the first workload file) for the
    overhead figure."""
    os.makedirs(directory, exist_ok=True)
    paths = []
    base = workload.char_workload(FRAMES, 1, workload.corpus_sentences(),
                                  workload.char_vocabulary())
    for i in range(count):
        path = os.path.join(directory, f"short{i:05d}.npy")
        if not os.path.exists(path):
            start = (i * 7) % (FRAMES - frames)
            np.save(path, base[start:start + frames])
        paths.append(path)
    return paths


def start_cluster(workers):
    from distributed import Client, LocalCluster
    started = time.perf_counter()
    cluster = LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                           dashboard_address=":0", silence_logs=40)
    client = Client(cluster, set_as_default=False)
    client.wait_for_workers(workers)
    return cluster, client, time.perf_counter() - started


def warm_up(client, config):
    """Builds the decoder on every worker; returns [(seconds until all
    workers had it, seconds of each worker's build)]."""
    started = time.perf_counter()
    builds = qd.warm_up(client, config)
    return time.perf_counter() - started, list(builds.values())


class Measured:
    """A job's wall time and CPU time: each worker process's, and this
    process's, which with a LocalCluster also hosts the scheduler."""

    def __init__(self, client=None):
        self.client = client

    def __enter__(self):
        self.workers = self.client.run(time.process_time) if self.client else {}
        self.here = time.process_time()
        self.wall = time.perf_counter()
        return self

    def __exit__(self, *exc_info):
        self.wall = time.perf_counter() - self.wall
        self.here = time.process_time() - self.here
        if self.client:
            after = self.client.run(time.process_time)
            self.workers = sorted((after[w] - self.workers[w] for w in after),
                                  reverse=True)


def run_job(client, paths, config, options, chunk_size=None):
    with Measured(client) as measured:
        results = qd.decode_files(client, paths, config, options,
                                  chunk_size=chunk_size)
    failed = [r.error for r in results if r.error]
    if failed:
        raise SystemExit(f"decoding failed: {failed[0]}")
    return measured, [r.beams[0].text for r in results]


def run_local(paths, config, options):
    """The same reads and decodes in this process, one after the other."""
    with quarn.Decoder(config.labels, lm_path=config.lm_path) as decoder:
        texts = []
        with Measured() as measured:
            for path in paths:
                matrix = files.read_matrix(path)
                quarn.check_scores(matrix)
                beams = decoder.decode(matrix, beam_width=options.beam_width,
                                       beam_threshold=options.beam_threshold,
                                       token_threshold=options.token_threshold)
                texts.append(beams[0].text)
        return measured, texts


def median(values):
    return statistics.median(values)


def overhead(args, labels, client1):
    """Short utterances, no model, 1 worker against this process."""
    short = short_corpus(os.path.join(args.corpus, f"short{args.short_frames}"),
                         args.utterances, args.short_frames)
    plain = qd.DecoderConfig(labels)
    run_job(client1, short[:50], plain, OPTIONS, chunk_size=1)  # warm
    n = len(short)
    for chunk in (1, 4, 16, 64):
        local, job = [], []
        for _ in range(args.rounds):
            local.append(run_local(short, plain, OPTIONS)[0])
            job.append(run_job(client1, short, plain, OPTIONS, chunk)[0])
        wall = median([j.wall for j in job]) - median([m.wall for m in local])
        worker = median([j.workers[0] for j in job]) - median([m.here for m in local])
        here = median([j.here for j in job])
        print(f"overhead, {args.short_frames}-frame utterances, no model, chunk "
              f"{chunk:2d}: per utterance, wall {wall / n * 1e3:.2f} ms; CPU "
              f"{worker / n * 1e3:.2f} ms on the worker beyond this process's "
              f"reads and decodes ({median([m.here for m in local]) / n * 1e3:.2f}"
              f" ms), {here / n * 1e3:.2f} ms in client and scheduler",
              flush=True)


def speedup(args, paths, config, clusters):
    """The two clusters take turns, after one untimed pass each so that no
    timing pays for first touches."""
    for workers in (1, 2):
        run_job(clusters[workers][1], paths[:64], config, OPTIONS)
    runs = {1: [], 2: []}
    texts = {}
    for round_number in range(args.rounds):
        for workers in (1, 2):
            measured, texts[workers] = run_job(clusters[workers][1], paths,
                                               config, OPTIONS)
            runs[workers].append(measured)
        one, two = runs[1][-1], runs[2][-1]
        print(f"round {round_number + 1}: wall 1 worker {one.wall:.1f} s, "
              f"2 workers {two.wall:.1f} s (ratio {one.wall / two.wall:.2f}); "
              f"worker CPU {one.workers[0]:.1f} s against "
              f"{' + '.join(f'{c:.1f}' for c in two.workers)} s (ratio to the "
              f"busier {one.workers[0] / two.workers[0]:.2f}); client and "
              f"scheduler CPU {one.here:.1f} s and {two.here:.1f} s; load "
              f"average {os.getloadavg()[0]:.2f}", flush=True)
    assert texts[1] == texts[2]
    wall_ratios = [a.wall / b.wall for a, b in zip(runs[1], runs[2])]
    cpu_ratios = [a.workers[0] / b.workers[0] for a, b in zip(runs[1], runs[2])]
    total_ratios = [a.workers[0] / sum(b.workers) for a, b in zip(runs[1], runs[2])]
    print(f"speed-up, 2 workers over 1, {len(paths)} utterances: wall, median "
          f"of per-round ratios {median(wall_ratios):.2f}; worker CPU of 1 "
          f"over the busier of 2 {median(cpu_ratios):.2f}; over the sum of "
          f"both {median(total_ratios):.3f}", flush=True)
    return runs, texts


def local_cost(paths, config, runs, texts):
    """The workload in this process against the 1-worker job."""
    local, local_texts = run_local(paths, config, OPTIONS)
    assert local_texts == texts[1]
    n = len(paths)
    wall = median([r.wall for r in runs[1]])
    worker = median([r.workers[0] for r in runs[1]])
    here = median([r.here for r in runs[1]])
    print(f"the workload in this process: wall {local.wall:.1f} s, CPU "
          f"{local.here:.1f} s; 1-worker job: wall {wall:.1f} s, worker CPU "
          f"{worker:.1f} s, client and scheduler CPU {here:.1f} s: per "
          f"utterance {(worker - local.here) / n * 1e3:.2f} ms more CPU on the "
          f"worker ({(worker / local.here - 1) * 100:.1f} %) and "
          f"{here / n * 1e3:.2f} ms in client and scheduler", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--utterances", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build-bench",
                                                         "distributed-corpus"))
    parser.add_argument("--model", default=os.path.join(workload.DATA, "lm",
                                                        "bible_5gram.arpa.gz"))
    parser.add_argument("--short-frames", type=int, default=20)
    parser.add_argument("--parts", default="overhead,speedup,local",
                        help="comma-separated: overhead, speedup, local")
    args = parser.parse_args()
    args.parts = args.parts.split(",")

    started = time.perf_counter()
    paths = corpus(args.corpus, args.utterances)
    print(f"library {quarn.load_library().path}; {len(os.sched_getaffinity(0))} "
          f"usable cores; load average {os.getloadavg()[0]:.2f}; "
          f"{args.utterances} utterances of {FRAMES} frames "
          f"(corpus ready in {time.perf_counter() - started:.0f} s); "
          f"model {os.path.basename(args.model)}", flush=True)
    labels = workload.char_vocabulary()[0]
    config = qd.DecoderConfig(labels, lm_path=os.path.abspath(args.model))

    clusters = {}
    try:
        for workers in (1, 2):
            cluster, client, seconds = start_cluster(workers)
            clusters[workers] = (cluster, client)
            ready, builds = warm_up(client, config)
            if workers == 1:
                # Dask sets the first for its workers unless the environment
                # does; it decides how much decoding with a model costs.
                print("workers' malloc settings: " + ", ".join(
                    f"{name}={next(iter(client.run(os.environ.get, name).values()))}"
                    for name in ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_")),
                    flush=True)
            print(f"start-up, {workers} worker(s): cluster up in {seconds:.2f} s, "
                  f"decoders built on every worker {ready:.2f} s later; each "
                  f"worker's build (model load): "
                  + ", ".join(f"{build:.2f} s" for build in builds), flush=True)

        # What the clusters cost when idle: heartbeats and event loops.
        idle = 5.0
        with Measured(clusters[2][1]) as measured:
            time.sleep(idle)
        print(f"idle, both clusters up: this process (client and schedulers) "
              f"{measured.here / idle * 100:.1f} % of a core, each worker "
              + ", ".join(f"{c / idle * 100:.1f} %" for c in measured.workers),
              flush=True)

        if "overhead" in args.parts:
            overhead(args, labels, clusters[1][1])
        if "speedup" in args.parts:
            runs, texts = speedup(args, paths, config, clusters)
    finally:
        for cluster, client in clusters.values():
            client.close()
            cluster.close()

    if "local" in args.parts and "speedup" in args.parts:
        local_cost(paths, config, runs, texts)


if __name__ == "__main__":
    main()
