var a = [1, 2, 3]; var s = ""; for (var i = 0; i < a.length; i++) { s = s + a[i] + ","; }
var p = s.split(","); var j = p.join("-"); var k = a.contains(2); a.remove(2);
