// The page's icon set: 24×24 rounded strokes in the current text colour,
// except the platform marks, the office file badges and the rainbow sparkle,
// which keep their own colours. An unknown name draws nothing.

import type { CSSProperties, ReactNode, SVGProps } from 'react';

const stroke = (...d: string[]) => d.map((path, i) => <path key={i} d={path} />);

const GLYPHS = {
  chat: stroke('M4 5h16v11H9l-5 4z'),
  chatPlus: stroke('M4 5h16v11H9l-5 4z', 'M12 8v5', 'M9.5 10.5h5'),
  workflow: stroke('M5 4h5v5H5z', 'M14 15h5v5h-5z', 'M7.5 9v3.5a2 2 0 0 0 2 2H14'),
  kanban: stroke('M4 4h16v16H4z', 'M9.5 4v16', 'M14.5 4v16'),
  settings: [
    <circle key="c" cx="12" cy="12" r="3" />,
    ...stroke('M12 2v3', 'M12 19v3', 'M2 12h3', 'M19 12h3', 'M4.9 4.9l2.1 2.1', 'M17 17l2.1 2.1', 'M4.9 19.1 7 17', 'M17 7l2.1-2.1'),
  ],
  review: stroke('M5 4h11l3 3v13H5z', 'M8 12l2.5 2.5L16 9'),
  search: [<circle key="c" cx="11" cy="11" r="6" />, ...stroke('M20 20l-4.5-4.5')],
  plus: stroke('M12 5v14', 'M5 12h14'),
  minus: stroke('M5 12h14'),
  paperclip: stroke('M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7L9.7 17.2a1.7 1.7 0 0 1-2.4-2.4L15 7'),
  send: stroke('M4 12l16-8-6 16-2.5-6.5z', 'M11.5 13.5 20 4'),
  arrow: stroke('M5 12h14', 'M13 6l6 6-6 6'),
  chevR: stroke('M9 6l6 6-6 6'),
  chevD: stroke('M6 9l6 6 6-6'),
  chevL: stroke('M15 6l-6 6 6 6'),
  play: stroke('M7 4.5v15l12-7.5z'),
  pause: stroke('M8 5v14', 'M16 5v14'),
  sparkle: stroke('M12 3l2.2 6.8L21 12l-6.8 2.2L12 21l-2.2-6.8L3 12l6.8-2.2z'),
  file: stroke('M6 3h8l4 4v14H6z', 'M14 3v4h4'),
  upload: stroke('M12 16V4', 'M7 9l5-5 5 5', 'M4 16v4h16v-4'),
  check: stroke('M5 12.5l4.5 4.5L19 7.5'),
  copy: stroke('M9 9h11v11H9z', 'M5 15H4V4h11v1'),
  x: stroke('M6 6l12 12', 'M18 6 6 18'),
  dots: [<circle key="a" cx="5" cy="12" r="1" />, <circle key="b" cx="12" cy="12" r="1" />, <circle key="c" cx="19" cy="12" r="1" />],
  dotsVertical: [<circle key="a" cx="12" cy="5" r="1" />, <circle key="b" cx="12" cy="12" r="1" />, <circle key="c" cx="12" cy="19" r="1" />],
  user: [<circle key="c" cx="12" cy="8" r="4" />, ...stroke('M4 21a8 8 0 0 1 16 0')],
  bell: stroke('M6 16V11a6 6 0 0 1 12 0v5l2 2H4z', 'M10 20a2 2 0 0 0 4 0'),
  bank: stroke('M3 9l9-5 9 5', 'M5 10v8', 'M10 10v8', 'M14 10v8', 'M19 10v8', 'M3 20h18'),
  doc: stroke('M6 3h8l4 4v14H6z', 'M9 12h6', 'M9 16h6', 'M9 8h2'),
  eye: [<circle key="c" cx="12" cy="12" r="3" />, ...stroke('M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z')],
  eyeOff: stroke('M3 3l18 18', 'M10.6 5.1A10 10 0 0 1 12 5c6.5 0 10 7 10 7a17 17 0 0 1-3.2 4.1', 'M6.6 6.6C3.8 8.4 2 12 2 12s3.5 7 10 7a9.6 9.6 0 0 0 5.4-1.6', 'M9.9 9.9a3 3 0 0 0 4.2 4.2'),
  filter: stroke('M4 5h16l-6 7.5V19l-4 2v-8.5z'),
  download: stroke('M12 4v12', 'M7 11l5 5 5-5', 'M4 20h16'),
  refresh: stroke('M20 11a8 8 0 0 0-14.6-4.5L4 8', 'M4 4v4h4', 'M4 13a8 8 0 0 0 14.6 4.5L20 16', 'M20 20v-4h-4'),
  clock: [<circle key="c" cx="12" cy="12" r="9" />, ...stroke('M12 7v5l3 2')],
  flag: stroke('M5 21V4', 'M5 4h12l-2 4 2 4H5'),
  folder: stroke('M3 6h6l2 2h10v11H3z'),
  history: [...stroke('M3 12a9 9 0 1 0 3-6.7L3 8', 'M3 3v5h5', 'M12 7v5l3 2')],
  book: stroke('M4 5a2 2 0 0 1 2-2h14v16H6a2 2 0 0 0-2 2z', 'M4 19V5', 'M20 19v2H6'),
  cube: stroke('M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5 8-4.5', 'M12 12v9'),
  plug: stroke('M9 3v5', 'M15 3v5', 'M6 8h12v3a6 6 0 0 1-12 0z', 'M12 17v4'),
  target: [<circle key="a" cx="12" cy="12" r="9" />, <circle key="b" cx="12" cy="12" r="5" />, <circle key="c" cx="12" cy="12" r="1" />],
  bolt: stroke('M13 2 4 14h7l-1 8 9-12h-7z'),
  shield: stroke('M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'),
  diff: stroke('M6 3v12', 'M18 9v12', 'M3 6h6', 'M15 18h6', 'M12 5h3a3 3 0 0 1 3 3', 'M12 19H9a3 3 0 0 1-3-3'),
  expand: stroke('M4 10V4h6', 'M20 14v6h-6', 'M4 4l6 6', 'M20 20l-6-6'),
  bug: stroke('M8 9a4 4 0 0 1 8 0v5a4 4 0 0 1-8 0z', 'M12 9v9', 'M4 12h4', 'M16 12h4', 'M5 6l3 2', 'M19 6l-3 2', 'M5 19l3-2', 'M19 19l-3-2'),
  language: stroke('M4 5h9', 'M8.5 3v2', 'M11 5c-1 4-3.5 7-7 9', 'M6.5 9c1.2 2 3 3.6 5 4.5', 'M13 21l4-9 4 9', 'M14.5 18h5'),
  cloud: stroke('M7 18a4.5 4.5 0 0 1-.6-9 6 6 0 0 1 11.4 1.5A4 4 0 0 1 17.5 18z'),
  thumbUp: stroke('M7 10v10H4V10z', 'M7 10l4-7a2 2 0 0 1 2 2v4h5.5a2 2 0 0 1 2 2.3l-1.2 7A2 2 0 0 1 17.3 20H7'),
  thumbDown: stroke('M7 14V4H4v10z', 'M7 14l4 7a2 2 0 0 0 2-2v-4h5.5a2 2 0 0 0 2-2.3l-1.2-7A2 2 0 0 0 17.3 4H7'),
} satisfies Record<string, ReactNode>;

const filled = (color: string, d: string) => <path key={d} d={d} fill={color} stroke="none" />;

const BRAND_GLYPHS: Record<string, ReactNode> = {
  wechat: [
    <g key="w" fill="#07C160" stroke="none">
      <path d="M9.5 4C5.4 4 2 6.8 2 10.2c0 1.9 1 3.6 2.7 4.7L4 17.5l2.9-1.5c.8.2 1.7.4 2.6.4h.5a5.7 5.7 0 0 1-.2-1.5c0-3.5 3.3-6.3 7.4-6.3h.6C16.9 5.9 13.5 4 9.5 4z" />
      <path d="M22 14.8c0-2.8-2.8-5.1-6.3-5.1s-6.3 2.3-6.3 5.1 2.8 5.1 6.3 5.1c.7 0 1.4-.1 2-.3l2.4 1.2-.6-2.1c1.5-1 2.5-2.3 2.5-3.9z" />
    </g>,
  ],
  lark: [
    filled('#00D6B9', 'M4 5h8.5l4 6.2L9 15z'),
    filled('#3370FF', 'M9 15l7.5-3.8L22 8.5 18 17a3.5 3.5 0 0 1-4 1.8z'),
    filled('#133C9A', 'M2 11.5 9 15l5 3.8c-4 .9-8.6-.8-12-4.2z'),
  ],
  telegram: [
    <circle key="c" cx="12" cy="12" r="10" fill="#26A5E4" stroke="none" />,
    <path key="p" d="M6.5 11.8l9.5-3.7c.5-.2.9.1.7.9l-1.6 7.6c-.1.5-.5.7-1 .4l-2.6-1.9-1.3 1.2c-.1.1-.3.2-.5.2l.2-2.6 4.8-4.3c.2-.2 0-.3-.3-.1l-5.9 3.7-2.5-.8c-.5-.2-.5-.5.1-.7z" fill="#fff" stroke="none" />,
  ],
  whatsapp: [
    filled('#25D366', 'M12 2a10 10 0 0 0-8.6 15.1L2 22l5-1.3A10 10 0 1 0 12 2z'),
    <path key="p" d="M8.5 7.5c.3-.6.6-.6.9-.6h.6c.2 0 .5 0 .7.6l.8 1.9c.1.2.1.4 0 .6l-.5.7c-.1.2-.2.4 0 .6a7 7 0 0 0 3.1 2.6c.2.1.4.1.5-.1l.8-.9c.2-.2.4-.2.6-.1l1.9.9c.2.1.4.2.4.4 0 .6-.2 1.4-.8 1.8-.7.4-1.7.6-3.5-.1a10 10 0 0 1-4.9-4.6c-.7-1.3-.8-2.6-.6-3.7z" fill="#fff" stroke="none" />,
  ],
};

const OFFICE_BADGES: Record<string, [string, string]> = {
  filePdf: ['PDF', '#d2493a'],
  fileWord: ['DOC', '#2f6fd2'],
  fileExcel: ['XLS', '#2f9d59'],
  filePowerpoint: ['PPT', '#e07b39'],
};

const RAINBOW = ['#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#3b82f6', '#8b5cf6', '#ec4899'];

function officeBadge(label: string, color: string): ReactNode {
  return [
    <path key="f" d="M6 3h8l4 4v14H6z" />,
    <path key="c" d="M14 3v4h4" />,
    <rect key="b" x="3" y="12.5" width="15" height="6.5" rx="1.2" fill={color} stroke="none" />,
    <text key="t" x="10.5" y="17.6" textAnchor="middle" fontSize="5.2" fontWeight="900" fill="#fff" stroke="none" fontFamily="sans-serif">
      {label}
    </text>,
  ];
}

function rainbowSparkle(): ReactNode {
  return RAINBOW.map((color, i) => {
    const angle = (i * Math.PI) / 4;
    const x1 = 12 + Math.cos(angle) * 3;
    const y1 = 12 + Math.sin(angle) * 3;
    const x2 = 12 + Math.cos(angle) * 9;
    const y2 = 12 + Math.sin(angle) * 9;
    return <line key={color} x1={x1} y1={y1} x2={x2} y2={y2} stroke={color} />;
  });
}

export const ICON_NAMES = [
  ...Object.keys(GLYPHS),
  ...Object.keys(BRAND_GLYPHS),
  ...Object.keys(OFFICE_BADGES),
  'sparkleRainbow',
] as const;

export type IconName = keyof typeof GLYPHS | 'wechat' | 'lark' | 'telegram' | 'whatsapp' | 'filePdf' | 'fileWord' | 'fileExcel' | 'filePowerpoint' | 'sparkleRainbow';

function glyph(name: string): ReactNode | null {
  if (name in GLYPHS) return GLYPHS[name as keyof typeof GLYPHS];
  if (name in BRAND_GLYPHS) return BRAND_GLYPHS[name];
  if (name in OFFICE_BADGES) return officeBadge(...OFFICE_BADGES[name]);
  if (name === 'sparkleRainbow') return rainbowSparkle();
  return null;
}

export interface IconProps extends Omit<SVGProps<SVGSVGElement>, 'name' | 'style'> {
  name: IconName | (string & {});
  size?: number;
  strokeWidth?: number;
  style?: CSSProperties;
}

export function Icon({ name, size = 18, strokeWidth = 1.9, style, ...rest }: IconProps) {
  const content = glyph(name);
  if (content === null) return null;
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-icon={name}
      style={style}
      {...rest}
    >
      {content}
    </svg>
  );
}
