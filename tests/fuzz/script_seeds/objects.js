var P = {m: 1}; var x = new P; function F(v) { this.v = v; } var y = new F(3);
var w = x.m ? y.v : 'q\101'; exec("var z = 1 << 3;"); var e = eval("z * 2");
var i = 0; while (i < 20) { i++; if (i % 3 == 0) { var u = String.fromCharCode(65) + charToInt("A"); } }
