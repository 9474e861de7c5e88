// Must not compile: colour types are a fixed set of names.
import { encode } from 'pngmill';

encode({ width: 1, height: 1, data: Buffer.alloc(3), colorType: 'cmyk' });
