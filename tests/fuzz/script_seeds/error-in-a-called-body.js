function f(a, b) { if (a < b) { return a * 2 + b; } else…{ return -a; } }
var x = f(1, 2) + f(3, 1); var o = {n: 0, add: function (v) { this.n += v; return this; }};
o.add(1).add(2); var c = o.clone(); var t = JSON.stringify(c, 0); var q = Integer.parseInt("0x1F") << 2 >>> 1;
