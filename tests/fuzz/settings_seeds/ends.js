// Seed: numbers at the ends of their ranges, odd keys and texts, functions nested in functions.
var settings = {"n":[0 - 2147483647 - 1, 2147483647, 1e300 * 1e300, 0 - 1e300 * 1e300, 1e300 * 1e300 - 1e300 * 1e300, 1.7976931348623157e308, 4.9e-324, 2147483648.0, -2147483649.0],
  "":{"\"q\\":1, "a b":2, "\u0001\r\n":3}, "s":"\u0007\r\"'\\", "f":function (a) { return function (b) { return a + b; }; }};
settings.n[9] = settings.n[0] - 1;
