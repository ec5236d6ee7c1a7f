import numpy as np, quarn
decoder = quarn.Decoder(["", " ", "a", "b", "c"])  # the network's column order; "" is the CTC blank
logits = decoder.prepare(9 * np.eye(5, dtype=np.float32)[[4, 2, 3, 0, 2]])  # raw scores of 5 frames: c a b blank a
best = decoder.decode(logits, frame_seconds=0.02)[0]  # n-best list, best first; 20 ms per frame
print(best.text, [(word.text, word.start_time, word.end_time) for word in best.words])
