// Seed: a file cut short in the middle of an object, so only its readable part counts.
var settings = {"gl":{"texture_life":"5"},"vis":{"ti
